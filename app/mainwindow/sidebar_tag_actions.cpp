// What the user does to a tag row of the sidebar: its menu, the edit sheet, the confirmations of
// a delete or a nest, and drops of notes and tags on it.
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>

#include "library/library_model.h"
#include "mainwindow/main_window_texts.h"
#include "mainwindow/sidebar_view.h"
#include "parser/note_type.h"
#include "common/modal_open.h"
#include "store/workspace.h"
#include "tags/tag_edit_sheet.h"

namespace kivo {

namespace texts = mainwindow_texts;

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

// Each action captures its own copy of the path, so the menu does not depend on the node once it
// is built. The caller owns the menu and must keep it alive while it is shown.
std::unique_ptr<QMenu> SidebarView::makeTagMenu(const TagNode& node) {
  auto menu = std::make_unique<QMenu>();
  menu->setObjectName("TagMenu");
  const TagEditRequest request{node.path, node.iconName};
  menu->addAction(q(texts::editTag), this, [this, request] { editTag(request); });
  // Pinning is offered for top-level tags only: "work" gets the entry, "work/plans" does not.
  // SidebarItemModel::orderedTags likewise sorts pinned tags only at the top level.
  if (node.path.find('/') == std::string::npos) {
    // Read once, so that the action does what its label said even if the pin changes while the
    // menu is open.
    const bool pinned = node.isPinned;
    menu->addAction(q(pinned ? texts::unpinTag : texts::pinTag), this,
                    [this, path = node.path, pinned] { model_.setTagPinned(path, !pinned); });
  }
  QAction* workspace = menu->addAction(q(texts::setAsWorkspace), this,
                                       [this, path = node.path] { model_.openWorkspace(path); });
  // Compared by workspace key rather than by path, the same test that makeWorkspaceMenu uses for
  // its check mark.
  const bool isWorkspace =
      model_.workspace() && model_.workspace()->key() == Workspace(node.path).key();
  // Disabled for the workspace that is already open and for a tag that names a note type.
  workspace->setEnabled(!isWorkspace && !noteTypeFromTag(node.path));
  QAction* exportNotes = menu->addAction(q(texts::exportNotes), this, [this, path = node.path] {
    if (exportTag) exportTag(path);
  });
  // Both callbacks are optional. Without exportTag the entry is disabled; without
  // isImportOrExportBusy nothing counts as busy.
  exportNotes->setEnabled(exportTag && !(isImportOrExportBusy && isImportOrExportBusy()));
  menu->addSeparator();
  menu->addAction(q(texts::deleteTag), this, [this, path = node.path] { askToDeleteTag(path); });
  return menu;
}

void SidebarView::contextMenuEvent(QContextMenuEvent* event) {
  // Delivered through the viewport, in its coordinates. From the keyboard the menu is the
  // current row's, opened beside it rather than at the pointer.
  const bool fromKeyboard = event->reason() == QContextMenuEvent::Keyboard;
  const QModelIndex index = fromKeyboard ? currentIndex() : indexAt(event->pos());
  const auto node = items_->tagAt(index);
  // Empty space and rows that are not tags have no node and are left to the base class.
  if (!node) return QTreeView::contextMenuEvent(event);
  std::unique_ptr<QMenu> menu = makeTagMenu(*node);
  const QRect row = visualRect(index);
  // From the keyboard the menu opens half a row height in from the left edge: a row at x 20 with
  // height 24 gives x 32. exec returns only when the menu has closed, so the local pointer keeps
  // it alive long enough.
  menu->exec(fromKeyboard
                 ? viewport()->mapToGlobal(QPoint(row.left() + row.height() / 2, row.center().y()))
                 : event->globalPos());
}

void SidebarView::editTag(const TagEditRequest& request) {
  // One sheet at a time. The old one is rejected before editing_ is set, because its finished
  // handler resets editing_ and would wipe the new request.
  if (sheet_) sheet_->reject();
  editing_ = request;
  auto* sheet = new TagEditSheet(
      request,
      [this, request](const std::string& path, const std::optional<std::string>& icon) {
        applyTagEdit(request, path, icon);
      },
      window());
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    // Only the sheet that is still the current one may clear the state; one that finishes after
    // being replaced leaves its successor's alone.
    if (sheet_ == sheet) {
      sheet_ = nullptr;
      editing_.reset();
    }
  });
  sheet_ = sheet;
  openModal(*sheet);
}

void SidebarView::applyTagEdit(const TagEditRequest& request, const std::string& newPath,
                               const std::optional<std::string>& newIcon) {
  // Holds the path the tag has after the rename step. Changing "a" to "b" with a new icon sets the
  // icon on "b", provided that the rename returned true. Unchanged values cause no model call.
  std::string current = request.path;
  if (newPath != request.path && model_.renameTag(request.path, newPath, model_.undoManager.lock()))
    current = newPath;
  // A failed rename still lets the icon land on the old path.
  if (newIcon != request.iconName) model_.setTagIcon(current, newIcon);
}

void SidebarView::askToDeleteTag(const std::string& path) {
  std::int64_t count = 0;
  // The count serves only the wording of the question. If the store throws, it stays 0 and the
  // question is still asked; the deletion itself uses just the path.
  try {
    count = model_.environment().store().tagNoteCount(path);
  } catch (const std::exception&) {
  }
  setConfirmation(TagConfirmation{TagConfirmation::Delete{path, count}});
}

// Replaces whatever confirmation is open; an empty value only closes it. confirmation_ and alert_
// describe the same question and have to change together.
void SidebarView::setConfirmation(const std::optional<TagConfirmation>& confirmation) {
  confirmation_ = confirmation;
  if (alert_) {
    QMessageBox* old = alert_;
    // Cleared before done(), which runs the old alert's finished handler at once. With alert_
    // still set, that handler would reset the confirmation_ just stored above.
    alert_ = nullptr;
    old->done(QMessageBox::Cancel);
  }
  if (!confirmation) return;
  const QString title = QString::fromStdString(confirmation->title());
  auto* alert =
      new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, window());
  alert->setObjectName("TagConfirmationAlert");
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(QString::fromStdString(confirmation->message()));
  // Tag paths are shown as typed, never read as markup.
  if (auto* informative = alert->findChild<QLabel*>("qt_msgbox_informativelabel"))
    informative->setTextFormat(Qt::PlainText);
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  const bool nest = std::holds_alternative<TagConfirmation::Nest>(confirmation->value);
  QPushButton* confirm =
      nest ? alert->addButton(q(texts::moveTag), QMessageBox::AcceptRole)
           : alert->addButton(q(texts::deleteTagButton), QMessageBox::DestructiveRole);
  QPushButton* cancel = alert->addButton(q(texts::cancel), QMessageBox::RejectRole);
  // Return accepts a move, which is a rename, but on a delete it falls on Cancel. Escape cancels
  // both.
  alert->setDefaultButton(nest ? confirm : cancel);
  alert->setEscapeButton(cancel);
  // The parameter is a reference that may be gone by the time the button is clicked, so the
  // handler keeps a copy.
  const TagConfirmation shown = *confirmation;
  connect(confirm, &QPushButton::clicked, this, [this, shown] {
    // The alert is gone before the model acts, whatever the model does.
    confirmation_.reset();
    confirmed(shown);
  });
  connect(alert, &QMessageBox::finished, this, [this, alert] {
    // An alert closed by setConfirmation no longer matches alert_, and so leaves the newer state
    // untouched.
    if (alert_ != alert) return;
    alert_ = nullptr;
    confirmation_.reset();
  });
  alert_ = alert;
  openModal(*alert);
}

// Nesting is carried out as a rename to the new path. Whatever is not a nest has to be a delete,
// since std::get throws on another kind.
void SidebarView::confirmed(const TagConfirmation& confirmation) {
  const auto undo = model_.undoManager.lock();
  if (const auto* nest = std::get_if<TagConfirmation::Nest>(&confirmation.value)) {
    model_.renameTag(nest->child, nest->newPath, undo);
  } else {
    model_.deleteTag(std::get<TagConfirmation::Delete>(confirmation.value).path, undo);
  }
}

// Returns whether the drop was put to use. Notes are tagged at once, while a tag only raises a
// confirmation; a drop holding both does both.
bool SidebarView::dropOnTag(const std::string& path, const std::vector<SidebarDropItem>& items) {
  if (items.empty()) return false;
  std::vector<std::string> noteIds;
  for (const SidebarDropItem& item : items) {
    if (const auto* notes = std::get_if<SidebarDropItem::Notes>(&item.value))
      noteIds.insert(noteIds.end(), notes->noteIds.begin(), notes->noteIds.end());
  }
  const bool tagged = !noteIds.empty();
  // The ids of all the items are gathered first, so the model gets one call for the whole drop.
  if (tagged) model_.addTagToNotes(path, noteIds);
  for (const SidebarDropItem& item : items) {
    const auto* tag = std::get_if<SidebarDropItem::Tag>(&item.value);
    if (tag == nullptr) continue;
    const auto nested = LibraryModel::nestedTagPath(tag->path, path);
    // A tag for which there is no nested path here is passed over, and the next item gets its
    // chance.
    if (!nested) continue;
    std::int64_t count = 0;
    try {
      count = model_.environment().store().tagNoteCount(tag->path);
    } catch (const std::exception&) {
    }
    setConfirmation(TagConfirmation{TagConfirmation::Nest{tag->path, *nested, count}});
    // Only one confirmation can be open, so the first tag that can be nested ends the search and
    // later ones are not looked at.
    return true;
  }
  return tagged;
}

// Takes viewport coordinates. Empty space, the header and the fixed rows give no path.
std::optional<std::string> SidebarView::tagPathAt(const QPoint& position) const {
  const auto node = items_->tagAt(indexAt(position));
  return node ? std::optional(node->path) : std::nullopt;
}

void SidebarView::setDropTargetTag(const std::optional<std::string>& path) {
  // Drag moves arrive in quick succession; the repaint is spent only when the target changes. It
  // covers the whole viewport because the old row loses its outline as the new one gains it.
  if (dropTargetTag_ == path) return;
  dropTargetTag_ = path;
  viewport()->update();
}

void SidebarView::dragEnterEvent(QDragEnterEvent* event) {
  if (!SidebarDropItem::mayCarryItems(*event->mimeData())) return event->ignore();
  // Accepted even away from a tag row: a widget that ignores the enter event gets no move events,
  // and dragMoveEvent is what judges each row.
  event->acceptProposedAction();
  setDropTargetTag(tagPathAt(event->position().toPoint()));
}

void SidebarView::dragMoveEvent(QDragMoveEvent* event) {
  const auto path = tagPathAt(event->position().toPoint());
  setDropTargetTag(path);
  if (path && SidebarDropItem::mayCarryItems(*event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void SidebarView::dragLeaveEvent(QDragLeaveEvent* event) {
  setDropTargetTag(std::nullopt);
  event->accept();
}

void SidebarView::dropEvent(QDropEvent* event) {
  // Cleared first, so the outline goes whether the drop is taken or refused. QTreeView's own drop
  // handling is not called.
  setDropTargetTag(std::nullopt);
  const auto path = tagPathAt(event->position().toPoint());
  if (!path || !dropOnTag(*path, SidebarDropItem::fromMimeData(*event->mimeData()))) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
}

}  // namespace kivo
