#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "copyas/copy_target.h"

class QListView;
class QMenu;
class QPushButton;

namespace kivo {

class BannerBar;
class LibraryModel;
class NoteListModel;
class NoteSearchField;

// The middle column of a main window: over the listed notes of the scope a bar with the search
// field, the "Sort Inbox" button and the banner; an empty state when nothing is listed.
class NoteListView : public QWidget {
  Q_OBJECT
 public:
  explicit NoteListView(LibraryModel& model, QWidget* parent = nullptr);
  ~NoteListView() override;

  // Moves keyboard focus into the list, onto the focused note when there is one.
  void focusList();
  // Selects the first listed note (and focuses it) when there is one.
  void selectFirstNote();

  NoteSearchField& searchField();
  BannerBar& bannerBar();
  ::QListView& listView();
  NoteListModel& rowsModel();
  QPushButton& sortInboxButton();
  // The empty state's texts while it shows, else empty strings.
  QString emptyStateTitle() const;
  QString emptyStateDescription() const;
  // The row context menu for `noteIds` (the notes it was opened on); nullptr when it would
  // have no entries. The caller owns it.
  QMenu* contextMenu(const std::set<std::string>& noteIds);
  // What the menu's lock items do, given the list's window; the privacy UI sets it. Without it
  // they stay disabled.
  enum class PrivacyCommand { lockNote, removeLock, changePassword };
  using PrivacyCommands = std::function<void(QWidget* window, PrivacyCommand command)>;
  static PrivacyCommands& privacyCommands();
  // What the menu's "Copy As" items do with the menu's notes, given the list's window; copy-as
  // sets it. Without it they stay disabled.
  using CopyAsCommand = std::function<void(QWidget* window, CopyAsFormat format,
                                           const std::set<std::string>& noteIds)>;
  static CopyAsCommand& copyAsCommand();
  // A row's accessibility action by its spoken name: selects that note alone first, then acts;
  // false when the action is not offered or cannot be carried out here.
  bool performRowAction(const std::string& noteId, const QString& action);
  // While it answers true, "Export…" is disabled; the window sets it.
  std::function<bool()> isImportOrExportBusy;

 signals:
  void focusEditorRequested();
  void focusSidebarRequested();
  void sortInboxRequested();
  // The primary action on rows: one note window per listed note, in list order.
  void openInNewWindowRequested(const QStringList& noteIds);
  // "Delete Permanently…" on the selection, which the window confirms first.
  void deletePermanentlyRequested();
  // "Export…": the menu's listed notes, in list order. Without a receiver the entry is disabled.
  void exportRequested(const QStringList& noteIds);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
