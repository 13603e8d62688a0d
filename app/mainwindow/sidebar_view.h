#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTreeView>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bundled_symbols.h"
#include "db/observation_token.h"
#include "db/sidebar_scope.h"
#include "readside/library_snapshot.h"
#include "tags/tag_actions.h"
#include "tags/tag_edit_sheet.h"

namespace kivo {

class LibraryModel;

// The rows of a sidebar: the fixed scopes (the workspace row in place of "Notes" inside a
// workspace), then, while there are tags, the header "Tags" and the tag tree with pinned
// top-level tags first. Rebuilt from the library model whenever what it shows changes.
class SidebarItemModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Role {
    scopeRole = Qt::UserRole + 1,  // the row's SidebarScope text (MainWindowState's codec)
    countRole,                     // the badge count; 0 shows none
    symbolRole,                    // the row's symbol name
    kindRole,                      // RowKind
  };
  enum class RowKind { fixed, workspace, header, tag };

  explicit SidebarItemModel(LibraryModel& model, QObject* parent = nullptr);
  ~SidebarItemModel() override;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
  Qt::DropActions supportedDropActions() const override {
    return Qt::MoveAction | Qt::CopyAction | Qt::LinkAction;
  }

  void setShowNoteCounts(bool show);
  bool showNoteCounts() const noexcept { return showNoteCounts_; }
  void rebuild();

  std::optional<SidebarScope> scopeAt(const QModelIndex& index) const;
  QModelIndex indexOf(const SidebarScope& scope) const;
  RowKind kindAt(const QModelIndex& index) const;
  // The tag of a tag row; nothing for the other rows.
  std::optional<TagNode> tagAt(const QModelIndex& index) const;

  // The fixed scopes in sidebar order, and which of them have a row for these counts.
  static const std::vector<SidebarScope>& fixedScopes();
  static bool rowExists(const SidebarScope& scope, const SidebarCounts& counts);
  static std::int64_t badgeCount(const SidebarScope& scope, const SidebarCounts& counts);
  // The top level reordered: pinned tags first, each group in tree order.
  static std::vector<TagNode> orderedTags(const std::vector<TagNode>& tree);
  static bool tagHasChildren(const std::vector<TagNode>& tree, const std::string& path);

 private:
  struct Node;
  Node* nodeAt(const QModelIndex& index) const;
  QModelIndex indexOfNode(const Node* node) const;
  void addTag(Node& parent, const TagNode& tag);

  LibraryModel& model_;
  bool showNoteCounts_ = true;
  std::unique_ptr<Node> root_;
};

// The first column of a main window: a source list whose selection is the library model's
// scope. Right Arrow expands a selected tag with children, and otherwise hands the focus to the
// note list.
class SidebarView final : public QTreeView {
  Q_OBJECT
 public:
  explicit SidebarView(LibraryModel& model, QWidget* parent = nullptr);
  ~SidebarView() override;

  SidebarItemModel* itemModel() const { return items_; }
  void setShowNoteCounts(bool show) { items_->setShowNoteCounts(show); }
  // The titles of every row, depth first, as shown (tags by name, indented by "  ").
  QStringList rowTitles() const;
  // The workspace switcher's menu as it is now.
  std::unique_ptr<QMenu> makeWorkspaceMenu();
  // Selects the row of a scope as a click on it would.
  bool chooseScope(const SidebarScope& scope);
  // Exports the notes of a tag; the window sets it. Without it, or while the busy test answers
  // true, the tag menu's export entry is disabled.
  std::function<void(const std::string& tagPath)> exportTag;
  std::function<bool()> isImportOrExportBusy;

  // ---- what the user does to a tag row (sidebar_tag_actions.cpp, with the drag and drop)
  // The tag row's context menu: edit, pin (top-level tags), workspace, export, delete.
  std::unique_ptr<QMenu> makeTagMenu(const TagNode& node);
  // Opens the edit sheet for the tag (closing one that is open).
  void editTag(const TagEditRequest& request);
  // What a saved sheet asks for: a rename when the path changed, then the icon when it differs.
  void applyTagEdit(const TagEditRequest& request, const std::string& newPath,
                    const std::optional<std::string>& newIcon);
  // Shows the alert of a confirmation, or closes it for none.
  void setConfirmation(const std::optional<TagConfirmation>& confirmation);
  void askToDeleteTag(const std::string& path);
  // A drop of notes and tags on a tag row: notes are tagged at once, the first tag that can
  // nest there asks first. Whether the drop was taken.
  bool dropOnTag(const std::string& path, const std::vector<SidebarDropItem>& items);

  const std::optional<TagEditRequest>& editing() const noexcept { return editing_; }
  const std::optional<TagConfirmation>& confirmation() const noexcept { return confirmation_; }
  const std::optional<std::string>& dropTargetTag() const noexcept { return dropTargetTag_; }
  // How many rows were drawn; one painted again as it looked then is copied instead.
  std::uint64_t rowDrawings() const;
  // Off: every row is drawn at every paint (what a kept picture must match).
  void setKeepsRowPictures(bool keeps);
  TagEditSheet* tagEditSheet() const { return sheet_; }
  QMessageBox* tagConfirmationAlert() const { return alert_; }

 signals:
  void focusNoteListRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void updateGeometries() override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

 private:
  void modelChanged();
  void selectModelScope();
  void userSelected(const QModelIndex& index);
  void rememberExpansion();
  void setDropTargetTag(const std::optional<std::string>& path);
  std::optional<std::string> tagPathAt(const QPoint& position) const;
  void confirmed(const TagConfirmation& confirmation);

  LibraryModel& model_;
  SidebarItemModel* items_;
  std::set<std::string> expandedTags_;
  bool syncing_ = false;
  ObservationToken observation_;
  std::optional<TagEditRequest> editing_;
  std::optional<TagConfirmation> confirmation_;
  std::optional<std::string> dropTargetTag_;
  // The rows assistive technologies were last told of: a rebuild that selects the same scope
  // again tells them nothing.
  QString toldCurrent_;
  QString toldSelected_;
  QPointer<TagEditSheet> sheet_;
  QPointer<QMessageBox> alert_;
};

}  // namespace kivo
