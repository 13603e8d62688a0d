#include "notelist/note_list_view.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMetaMethod>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "common/keyboard_focus.h"
#include "common/pictured_scroll_bar.h"
#include "copyas/rich_text.h"
#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "library/library_model.h"
#include "library/scope_title.h"
#include "notelist/banner_bar.h"
#include "notelist/note_list_model.h"
#include "notelist/note_list_texts.h"
#include "notelist/note_row_delegate.h"
#include "notelist/note_rows_accessible.h"
#include "notelist/note_search_field.h"
#include "notelist/symbol_images.h"
#include "notelist/thumbnail_loader.h"
#include "vault/note_vault.h"

namespace kivo {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The list proper: its keys hand the keyboard over, and a drag carries the notes of the row
// it started on.
class NoteRowsView final : public QListView {
 public:
  using QListView::QListView;
  std::function<void()> onEditor;
  std::function<void()> onSidebar;
  std::function<void(const QModelIndex&, const QPoint& globalPos)> onContextMenu;
  // Type-to-find would read every row's title; the search field is the way to find a note.
  void keyboardSearch(const QString&) override {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (asksForContextMenu(*event)) {
      QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), QPoint());
      contextMenuEvent(&menu);
      event->accept();
      return;
    }
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (modifiers == Qt::NoModifier) {
      switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Right:
          if (onEditor) onEditor();
          event->accept();
          return;
        case Qt::Key_Left:
        case Qt::Key_Escape:
          if (onSidebar) onSidebar();
          event->accept();
          return;
        default:
          break;
      }
    }
    QListView::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent* event) override {
    QListView::paintEvent(event);
    if (auto* rows = dynamic_cast<NoteListModel*>(model())) rows->listPainted();
  }
  void mousePressEvent(QMouseEvent* event) override {
    pressed_ = indexAt(event->position().toPoint());
    QListView::mousePressEvent(event);
  }
  void startDrag(Qt::DropActions) override {
    if (!pressed_.isValid()) return;
    QMimeData* mime = model()->mimeData({pressed_});
    if (!mime) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->exec(Qt::CopyAction);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (!onContextMenu) return;
    // From the keyboard the menu is the current row's, opened beside it rather than at the
    // pointer, wherever that is.
    if (event->reason() == QContextMenuEvent::Keyboard) {
      const QModelIndex current = currentIndex();
      const QRect row = visualRect(current);
      onContextMenu(current, viewport()->mapToGlobal(
                                 QPoint(row.left() + row.height() / 2, row.center().y())));
      return;
    }
    onContextMenu(indexAt(event->pos()), event->globalPos());
  }
  // The list re-applies its selection after every refresh; assistive technologies hear only
  // of rows whose selection really changed, and of a focus move only while the list has it.
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override {
    QAbstractItemView::selectionChanged(selected, deselected);
    if (!QAccessible::isActive() || model() == nullptr) return;
    std::set<QString> now;
    for (const QModelIndex& index : selectionModel()->selectedRows())
      now.insert(index.data(NoteListModel::noteIdRole).toString());
    const auto announce = [this](const QString& id, QAccessible::Event type) {
      const auto row = rowOf(id);
      if (!row) return;
      QAccessibleEvent event(this, type);
      event.setChild(*row);
      QAccessible::updateAccessibility(&event);
    };
    for (const QString& id : now)
      if (!toldSelected_.contains(id)) announce(id, QAccessible::SelectionAdd);
    for (const QString& id : toldSelected_)
      if (!now.contains(id)) announce(id, QAccessible::SelectionRemove);
    toldSelected_ = std::move(now);
  }
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
    QAbstractItemView::currentChanged(current, previous);
    const QString id =
        current.isValid() ? current.data(NoteListModel::noteIdRole).toString() : QString();
    if (id.isEmpty()) return;
    const bool moved = id != toldCurrent_;
    toldCurrent_ = id;
    if (!moved || !hasFocus() || !QAccessible::isActive()) return;
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(current.row());
    QAccessible::updateAccessibility(&event);
  }

 private:
  std::optional<int> rowOf(const QString& noteId) const {
    return static_cast<const NoteListModel*>(model())->rowOf(noteId.toStdString());
  }

  QPersistentModelIndex pressed_;
  std::set<QString> toldSelected_;
  QString toldCurrent_;
};

// The separator line along the bottom of the top bar.
class TopBar final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    painter.fillRect(QRect(0, height() - 1, width(), 1), palette().color(QPalette::Mid));
  }
};

}  // namespace

class NoteListView::Impl {
 public:
  Impl(NoteListView& view, LibraryModel& model)
      : view(view),
        model(model),
        rows(model, &view),
        thumbnails(model.environment().paths().root, &view) {}

  NoteListView& view;
  LibraryModel& model;
  NoteListModel rows;
  ThumbnailLoader thumbnails;
  NoteSearchField* search = nullptr;
  QPushButton* sortInbox = nullptr;
  BannerBar* banner = nullptr;
  QListView* list = nullptr;
  NoteRowDelegate* delegate = nullptr;
  QWidget* empty = nullptr;
  QLabel* emptyTitle = nullptr;
  QLabel* emptyDescription = nullptr;
  ObservationToken modelObservation;
  ObservationToken searchObservation;
  bool applyingSelection = false;
  // The note at the top of the list and how far its row was scrolled past, across a reset.
  std::string topNoteId;
  int topOffset = 0;
  // Counts resets and reveals: a deferred restore that another one came after does nothing.
  std::uint64_t scrollGeneration = 0;
  // The focused note waits to be scrolled into view until the list is shown with its rows: a
  // list that is not laid out yet has no real height to scroll by.
  bool revealPending = false;

  // The rows' dates are relative to now: they are drawn anew each minute.
  Timer minuteTick;
  void scheduleMinuteTick();

  void applySelection(bool revealFocused);
  void revealFocusedNote();
  void rememberTop();
  void restoreTop();
  void selectionEdited();
  void updateChrome();
  void placeEmptyState();
  bool focusListFromSearch();
  void showContextMenu(const QModelIndex& index, const QPoint& globalPos);
};

void NoteListView::Impl::scheduleMinuteTick() {
  AppEnvironment& environment = model.environment();
  minuteTick = environment.clock().schedule(std::chrono::minutes(1), environment.main(), [this] {
    rows.timePassed();
    scheduleMinuteTick();
  });
}

void NoteListView::Impl::rememberTop() {
  ++scrollGeneration;
  // A list at its top stays there, so that rows arriving above the first one are seen.
  if (list->verticalScrollBar()->value() == list->verticalScrollBar()->minimum()) {
    topNoteId.clear();
    topOffset = 0;
    return;
  }
  const QModelIndex top = list->indexAt(QPoint(1, 1));
  topNoteId = top.isValid() ? rows.noteId(top.row()) : std::string();
  topOffset = top.isValid() ? list->visualRect(top).top() : 0;
}

// A changed list keeps the rows the user was looking at in place.
void NoteListView::Impl::restoreTop() {
  if (topNoteId.empty()) return;
  if (auto row = rows.rowOf(topNoteId)) {
    // After the view's own layout of the new rows, which comes on the next turn.
    QTimer::singleShot(0, list, [this, id = topNoteId, offset = topOffset,
                                 generation = scrollGeneration] {
      if (generation != scrollGeneration) return;
      if (auto row = rows.rowOf(id)) {
        list->scrollTo(rows.index(*row), QAbstractItemView::PositionAtTop);
        QScrollBar* bar = list->verticalScrollBar();
        bar->setValue(bar->value() - offset);
      }
    });
  }
}

void NoteListView::Impl::applySelection(bool revealFocused) {
  QItemSelectionModel* selection = list->selectionModel();
  QItemSelection wanted;
  std::vector<int> selectedRows;
  for (const std::string& id : model.selectedNoteIDs())
    if (auto row = rows.rowOf(id)) selectedRows.push_back(*row);
  std::sort(selectedRows.begin(), selectedRows.end());
  for (std::size_t i = 0; i < selectedRows.size();) {
    std::size_t j = i;
    while (j + 1 < selectedRows.size() && selectedRows[j + 1] == selectedRows[j] + 1) ++j;
    wanted.select(rows.index(selectedRows[i]), rows.index(selectedRows[j]));
    i = j + 1;
  }
  applyingSelection = true;
  selection->select(wanted, QItemSelectionModel::ClearAndSelect);
  if (const auto& focused = model.focusedNoteID()) {
    if (auto row = rows.rowOf(*focused)) {
      const QModelIndex index = rows.index(*row);
      selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
      if (revealFocused) {
        // The focused note is what the user asked to see; the rows kept across the last
        // reset give way to it.
        ++scrollGeneration;
        revealPending = true;
        revealFocusedNote();
      }
    } else if (revealFocused) {
      revealPending = true;  // its row may come with the next rows
    }
  }
  applyingSelection = false;
}

void NoteListView::Impl::revealFocusedNote() {
  if (!revealPending || !list->isVisible() || rows.rowCount() == 0) return;
  revealPending = false;
  if (const auto& focused = model.focusedNoteID())
    if (auto row = rows.rowOf(*focused))
      list->scrollTo(rows.index(*row), QAbstractItemView::EnsureVisible);
}

void NoteListView::Impl::selectionEdited() {
  if (applyingSelection) return;
  std::set<std::string> ids;
  for (const QItemSelectionRange& range : list->selectionModel()->selection())
    for (int row = range.top(); row <= range.bottom(); ++row) ids.insert(rows.noteId(row));
  if (ids != model.selectedNoteIDs()) model.selectNotes(ids);
}

void NoteListView::Impl::updateChrome() {
  const bool isEmpty = model.items().empty();
  const NoteSearch& s = model.search();
  const bool showEmpty = isEmpty && !s.isAwaitingNewResults();
  if (showEmpty) {
    const EmptyListTexts texts = emptyListTexts(s.isActive(), model.scope());
    emptyTitle->setText(qs(texts.title));
    emptyDescription->setText(qs(texts.description));
  }
  empty->setVisible(showEmpty);
  sortInbox->setVisible(model.scope().kind == SidebarScope::Kind::inbox && !isEmpty);
  placeEmptyState();
}

void NoteListView::Impl::placeEmptyState() {
  const QSize hint = empty->sizeHint();
  const QRect area = list->geometry();
  empty->setGeometry(QRect(area.center() - QPoint(hint.width() / 2, hint.height() / 2), hint)
                         .intersected(area.isEmpty() ? QRect(QPoint(), hint) : area));
  empty->raise();
}

bool NoteListView::Impl::focusListFromSearch() {
  if (model.search().isAwaitingNewResults()) {
    model.setSelectFirstWhenResultsArrive(true);
    return true;
  }
  if (model.items().empty()) return false;
  model.selectNotes({model.items().front().id});
  return true;
}

NoteListView::NoteListView(LibraryModel& model, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(*this, model)) {
  Impl& d = *impl_;
  setObjectName(QStringLiteral("noteListView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new TopBar(this);
  auto* barColumn = new QVBoxLayout(bar);
  barColumn->setContentsMargins(0, 0, 0, 1);
  barColumn->setSpacing(0);
  d.search = new NoteSearchField(model.search(), bar);
  auto* searchRow = new QVBoxLayout;
  searchRow->setContentsMargins(10, 6, 10, 6);
  searchRow->addWidget(d.search);
  barColumn->addLayout(searchRow);
  d.sortInbox = new QPushButton(QStringLiteral("Sort Inbox"), bar);
  d.sortInbox->setObjectName(QStringLiteral("sortInboxButton"));
  d.sortInbox->setAccessibleName(QStringLiteral("Sort Inbox"));
  d.sortInbox->setToolTip(QStringLiteral("Go through the Inbox one note at a time"));
  d.sortInbox->setIcon(symbolIcon("tray.full", palette().color(QPalette::ButtonText)));
  d.sortInbox->setStyleSheet(QStringLiteral("text-align: left; padding: 3px 8px;"));
  auto* sortRow = new QVBoxLayout;
  sortRow->setContentsMargins(10, 0, 10, 6);
  sortRow->addWidget(d.sortInbox);
  barColumn->addLayout(sortRow);
  d.banner = new BannerBar(model, bar);
  barColumn->addWidget(d.banner);
  column->addWidget(bar);

  auto* rowsView = new NoteRowsView(this);
  d.list = rowsView;
  // Every new list moves the scroll bar's range: its look is drawn once, not at each change.
  d.list->setVerticalScrollBar(new PicturedScrollBar(Qt::Vertical, d.list));
  // Before anything asks for the list's accessible element, so that ours is the one made.
  installNoteRowsAccessibility(*d.list, d.rows, [this](const std::string& id, const QString& name) {
    return performRowAction(id, name);
  });
  d.list->setObjectName(QStringLiteral("noteList"));
  d.list->setAccessibleName(QStringLiteral("Notes"));
  d.list->setUniformItemSizes(true);
  d.list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  d.list->setDragEnabled(true);
  d.list->setDragDropMode(QAbstractItemView::DragOnly);
  d.list->setFrameShape(QFrame::NoFrame);
  d.list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  d.list->setModel(&d.rows);
  d.scheduleMinuteTick();
  d.delegate = new NoteRowDelegate(model, d.rows, d.thumbnails, d.list);
  d.list->setItemDelegate(d.delegate);
  column->addWidget(d.list, 1);

  d.empty = new QWidget(this);
  d.empty->setObjectName(QStringLiteral("emptyState"));
  d.empty->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* emptyColumn = new QVBoxLayout(d.empty);
  d.emptyTitle = new QLabel(d.empty);
  d.emptyTitle->setObjectName(QStringLiteral("emptyStateTitle"));
  QFont titleFont = font();
  titleFont.setWeight(QFont::DemiBold);
  if (titleFont.pointSizeF() > 0) titleFont.setPointSizeF(titleFont.pointSizeF() + 4);
  d.emptyTitle->setFont(titleFont);
  d.emptyTitle->setAlignment(Qt::AlignCenter);
  d.emptyDescription = new QLabel(d.empty);
  d.emptyDescription->setObjectName(QStringLiteral("emptyStateDescription"));
  d.emptyDescription->setAlignment(Qt::AlignCenter);
  QPalette secondary = d.emptyDescription->palette();
  secondary.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
  d.emptyDescription->setPalette(secondary);
  emptyColumn->addWidget(d.emptyTitle);
  emptyColumn->addWidget(d.emptyDescription);

  rowsView->onEditor = [this] {
    if (impl_->model.focusedNoteID()) emit focusEditorRequested();
  };
  rowsView->onSidebar = [this] { emit focusSidebarRequested(); };
  rowsView->onContextMenu = [this](const QModelIndex& index, const QPoint& globalPos) {
    impl_->showContextMenu(index, globalPos);
  };
  d.delegate->onLastRowShown = [this] { impl_->model.search().loadMore(); };
  connect(d.list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { impl_->selectionEdited(); });
  connect(d.list, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
    const std::set<std::string> ids = {impl_->rows.noteId(index.row())};
    QStringList listed;
    for (const std::string& id : impl_->rows.dragNoteIDs(*ids.begin())) listed << qs(id);
    emit openInNewWindowRequested(listed);
  });
  connect(d.sortInbox, &QPushButton::clicked, this, [this] { emit sortInboxRequested(); });
  connect(d.search, &NoteSearchField::moveDownRequested, this, [this] {
    if (impl_->focusListFromSearch()) focusList();
  });
  connect(d.search, &NoteSearchField::leaveRequested, this, [this] { focusList(); });
  connect(&d.thumbnails, &ThumbnailLoader::thumbnailReady, this, [this](const QString& noteId) {
    if (auto row = impl_->rows.rowOf(noteId.toStdString()))
      impl_->list->update(impl_->rows.index(*row));
  });
  connect(d.list->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { impl_->thumbnails.cancelPending(); });
  connect(&d.rows, &QAbstractItemModel::modelAboutToBeReset, this,
          [this] { impl_->rememberTop(); });
  connect(&d.rows, &QAbstractItemModel::modelReset, this, [this] {
    impl_->restoreTop();
    impl_->applySelection(false);
    impl_->revealFocusedNote();
  });

  d.modelObservation = model.observe([this](LibraryModel::Property property) {
    using P = LibraryModel::Property;
    switch (property) {
      case P::items:
      case P::scope:
        impl_->updateChrome();
        break;
      case P::selectedNoteIDs:
        impl_->applySelection(false);
        break;
      case P::focusedNoteID:
        impl_->applySelection(true);
        break;
      case P::sort:
        impl_->list->viewport()->update();
        break;
      default:
        break;
    }
  });
  d.searchObservation = model.search().observe([this](NoteSearch::Property property) {
    if (property == NoteSearch::Property::isAwaitingNewResults ||
        property == NoteSearch::Property::query)
      impl_->updateChrome();
    if (property == NoteSearch::Property::terms) impl_->list->viewport()->update();
  });
  d.applySelection(true);
  d.updateChrome();
}

// The list goes first: its delegate and accessible rows use the models the Impl holds.
NoteListView::~NoteListView() { delete impl_->list; }

void NoteListView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // After the window's layout has given the list its height.
  QTimer::singleShot(0, impl_->list, [this] { impl_->revealFocusedNote(); });
}

void NoteListView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  impl_->placeEmptyState();
}

void NoteListView::focusList() {
  Impl& d = *impl_;
  if (const auto& focused = d.model.focusedNoteID())
    if (auto row = d.rows.rowOf(*focused))
      d.list->selectionModel()->setCurrentIndex(d.rows.index(*row), QItemSelectionModel::NoUpdate);
  d.list->setFocus(Qt::OtherFocusReason);
}

void NoteListView::selectFirstNote() {
  if (impl_->model.items().empty()) return;
  impl_->model.selectNotes({impl_->model.items().front().id});
}

NoteSearchField& NoteListView::searchField() { return *impl_->search; }
BannerBar& NoteListView::bannerBar() { return *impl_->banner; }
QListView& NoteListView::listView() { return *impl_->list; }
NoteListModel& NoteListView::rowsModel() { return impl_->rows; }
QPushButton& NoteListView::sortInboxButton() { return *impl_->sortInbox; }

QString NoteListView::emptyStateTitle() const {
  return impl_->empty->isVisibleTo(this) ? impl_->emptyTitle->text() : QString();
}
QString NoteListView::emptyStateDescription() const {
  return impl_->empty->isVisibleTo(this) ? impl_->emptyDescription->text() : QString();
}

NoteListView::PrivacyCommands& NoteListView::privacyCommands() {
  static PrivacyCommands commands;
  return commands;
}

NoteListView::CopyAsCommand& NoteListView::copyAsCommand() {
  static CopyAsCommand command;
  return command;
}

QMenu* NoteListView::contextMenu(const std::set<std::string>& noteIds) {
  Impl& d = *impl_;
  std::size_t selectedCount = 0, lockedCount = 0, pinnedCount = 0;
  for (const NoteListKey& key : d.model.items()) {
    if (!noteIds.contains(key.id)) continue;
    ++selectedCount;
    lockedCount += key.isLocked;
    pinnedCount += key.isPinned;
  }
  if (selectedCount == 0) return nullptr;
  const bool allPinned = pinnedCount == selectedCount;
  const SidebarScope& scope = d.model.scope();
  using Kind = SidebarScope::Kind;
  const bool inTrash = scope.kind == Kind::trash;
  const bool inArchive = scope.kind == Kind::archive;

  auto* menu = new QMenu(this);
  QAction* open = menu->addAction(QStringLiteral("Open In New Window"));
  open->setEnabled(
      isSignalConnected(QMetaMethod::fromSignal(&NoteListView::openInNewWindowRequested)));
  // The menu's notes that the list shows, in list order; the others are dropped.
  QStringList listed;
  for (const NoteListKey& key : d.model.items())
    if (noteIds.contains(key.id)) listed << qs(key.id);
  connect(open, &QAction::triggered, this,
          [this, listed] { emit openInNewWindowRequested(listed); });
  menu->addSeparator();
  // Entries whose command was not installed show, disabled.
  const auto uninstalled = [&](QMenu* in, const QString& title) {
    QAction* action = in->addAction(title);
    action->setEnabled(false);
    return action;
  };
  // The bulk operations act on the selection: the menu's notes are selected first.
  const std::set<std::string> menuSet = noteIds;
  const auto onSelection = [this, menu, menuSet](const QString& title,
                                                 std::function<void(LibraryModel&)> act) {
    QAction* action = menu->addAction(title);
    connect(action, &QAction::triggered, this, [this, menuSet, act = std::move(act)] {
      LibraryModel& model = impl_->model;
      if (model.selectedNoteIDs() != menuSet) model.selectNotes(menuSet);
      act(model);
    });
    return action;
  };
  onSelection(allPinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"),
              [](LibraryModel& m) { m.togglePin("pin"); });
  if (!inArchive && !inTrash)
    onSelection(QStringLiteral("Archive"), [](LibraryModel& m) { m.archiveSelected("archive"); });
  if (!inTrash)
    onSelection(QStringLiteral("Move to Trash"),
                [](LibraryModel& m) { m.trashSelected("trash"); });
  if (inArchive || inTrash)
    onSelection(QStringLiteral("Restore"), [](LibraryModel& m) { m.restoreNotes("restore"); });
  if (inTrash)
    onSelection(QStringLiteral("Delete Permanently…"),
                [this](LibraryModel&) { emit deletePermanentlyRequested(); });
  if (!inTrash && lockedCount == 0) {
    menu->addSeparator();
    onSelection(QStringLiteral("Duplicate"), [](LibraryModel& m) { m.duplicateSelected(); });
  }
  menu->addSeparator();
  QMenu* privacy = menu->addMenu(QStringLiteral("Privacy"));
  const auto privacyItem = [&](const QString& title, PrivacyCommand command, bool enabled) {
    if (!privacyCommands()) return uninstalled(privacy, title);
    QAction* action = privacy->addAction(title);
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, [this, menuSet, command] {
      if (impl_->model.selectedNoteIDs() != menuSet) impl_->model.selectNotes(menuSet);
      if (privacyCommands()) privacyCommands()(window(), command);
    });
    return action;
  };
  privacyItem(QStringLiteral("Lock Note"), PrivacyCommand::lockNote,
              !inTrash && lockedCount < selectedCount);
  privacyItem(QStringLiteral("Remove Lock from Note"), PrivacyCommand::removeLock,
              !inTrash && selectedCount == 1 && lockedCount == 1);
  privacy->addSeparator();
  privacyItem(QStringLiteral("Change Password…"), PrivacyCommand::changePassword,
              d.model.environment().vault().hasPassword());
  // Locks every note at once; the selection stays as it is.
  QAction* lockNow = privacy->addAction(QStringLiteral("Lock Now"));
  lockNow->setEnabled(d.model.environment().vault().access() != nullptr);
  connect(lockNow, &QAction::triggered, this,
          [this] { impl_->model.environment().vault().lockNow([] {}); });
  menu->addSeparator();
  QMenu* copyAs = menu->addMenu(QStringLiteral("Copy As"));
  const std::pair<const char*, CopyAsFormat> copyFormats[] = {
      {"Markdown", CopyAsFormat::markdown},
      {"HTML", CopyAsFormat::html},
      {"Rich Text", CopyAsFormat::richText}};
  for (const auto& [title, format] : copyFormats) {
    if (!copyAsCommand()) {
      uninstalled(copyAs, QString::fromUtf8(title));
      continue;
    }
    const bool missing = format == CopyAsFormat::richText && !RichText::converterInstalled();
    QAction* action =
        copyAs->addAction(QString::fromUtf8(missing ? RichText::missingConverterTitle : title));
    action->setEnabled(!missing);
    connect(action, &QAction::triggered, this, [this, menuSet, format = format] {
      if (copyAsCommand()) copyAsCommand()(window(), format, menuSet);
    });
  }
  QAction* exportNotes = menu->addAction(QStringLiteral("Export…"));
  exportNotes->setEnabled(
      isSignalConnected(QMetaMethod::fromSignal(&NoteListView::exportRequested)) &&
      !(isImportOrExportBusy && isImportOrExportBusy()));
  connect(exportNotes, &QAction::triggered, this, [this, listed] { emit exportRequested(listed); });
  if (scope.kind == Kind::tag) {
    menu->addSeparator();
    const std::string tagPath = scope.tagPath;
    onSelection(QStringLiteral("Remove Tag “") + qs(tagPath) + QStringLiteral("”"),
                [tagPath](LibraryModel& m) {
                  // Removing a tag edits note texts: open sessions are written first.
                  m.environment().flushAllSessions();
                  m.removeTag("remove tag", tagPath);
                });
  }
  return menu;
}

bool NoteListView::performRowAction(const std::string& noteId, const QString& name) {
  Impl& d = *impl_;
  const auto row = d.rows.rowOf(noteId);
  const auto action = noteAXActionFromRaw(name.toStdString());
  if (!row || !action) return false;
  const bool inTrash = d.model.scope().kind == SidebarScope::Kind::trash;
  const auto offered = availableNoteAXActions(d.rows.keyItem(*row), inTrash);
  if (std::find(offered.begin(), offered.end(), *action) == offered.end()) return false;
  if (d.model.selectedNoteIDs() != std::set<std::string>{noteId}) d.model.selectNotes({noteId});
  if (*action == NoteAXAction::openInNewWindow &&
      isSignalConnected(QMetaMethod::fromSignal(&NoteListView::openInNewWindowRequested))) {
    emit openInNewWindowRequested({qs(noteId)});
    return true;
  }
  switch (*action) {
    case NoteAXAction::pin:
    case NoteAXAction::unpin:
      d.model.togglePin("pin");
      return true;
    case NoteAXAction::archive:
      d.model.archiveSelected("archive");
      return true;
    case NoteAXAction::trash:
      d.model.trashSelected("trash");
      return true;
    case NoteAXAction::restore:
      d.model.restoreNotes("restore");
      return true;
    case NoteAXAction::deletePermanently:
      if (!isSignalConnected(QMetaMethod::fromSignal(&NoteListView::deletePermanentlyRequested)))
        return false;
      emit deletePermanentlyRequested();
      return true;
    case NoteAXAction::lockNote:
    case NoteAXAction::removeLock:
      if (!privacyCommands()) return false;
      privacyCommands()(window(), *action == NoteAXAction::lockNote ? PrivacyCommand::lockNote
                                                                    : PrivacyCommand::removeLock);
      return true;
    default:
      return false;
  }
}

void NoteListView::Impl::showContextMenu(const QModelIndex& index, const QPoint& globalPos) {
  if (!index.isValid()) return;  // the empty part of the list: a menu without entries
  const std::string id = rows.noteId(index.row());
  std::set<std::string> ids;
  if (model.selectedNoteIDs().contains(id))
    ids = model.selectedNoteIDs();
  else
    ids = {id};
  QMenu* menu = view.contextMenu(ids);
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(globalPos);
}

}  // namespace kivo
