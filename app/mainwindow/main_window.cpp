/*
 * Lays out a sidebar, a note list and an editor pane in one splitter and keeps them in step with
 * the window's state. User actions become calls on the state or the library model, and changes
 * come back through observation callbacks that show or hide columns, raise the confirmation alert
 * or store the scope. The show and resize handlers fit the columns to the window, and a flag marks
 * size changes made here so that they are not read as a drag. An event filter on the application
 * takes this window's key presses, first for pane switching and then for the state.
 */
#include "mainwindow/main_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/app_display_name.h"
#include "common/environment_signals.h"
#include "common/keyboard_focus.h"
#include "common/modal_open.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "library/scope_title.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window_texts.h"
#include "mainwindow/sidebar_view.h"
#include "notecommands/note_type_toolbar_menu.h"
#include "notelist/note_list_view.h"
#include "notelist/note_search_field.h"
#include "settings/settings_model.h"

namespace kivo {

namespace texts = mainwindow_texts;

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The area itself counts as well as what lies inside it, because isAncestorOf is false for a
// widget and itself. A null focus widget gives false, so pane() can pass it on untested.
bool contains(const QWidget* area, const QWidget* widget) {
  return area != nullptr && widget != nullptr && (area == widget || area->isAncestorOf(widget));
}

}  // namespace

// The list is built on first use, so it can be filled during static initialization in whatever
// order that runs. The constructor walks it once, so an entry added later reaches only windows
// made after it.
std::vector<MainWindow::Presentation>& MainWindow::presentations() {
  static std::vector<Presentation> installed;
  return installed;
}

// One factory serves the whole process. It is an empty function until something is assigned, which
// the sortInbox observer tests before calling it.
MainWindow::SortInboxSheetFactory& MainWindow::sortInboxSheetFactory() {
  static SortInboxSheetFactory factory;
  return factory;
}

QMenuBar* MainWindow::menuBar() const {
  // The window's host holds the menu bar of the application's commands.
  QWidget* host = window();
  // Only direct children are searched, so a menu bar nested deeper in the host is not taken for
  // the application's.
  return host == this ? nullptr : host->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
}

MainWindow::MainWindow(MainWindowState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName("MainWindow");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The toolbar's primary-action place: "New Note", and the next-up button once it lands.
  toolbarSlot_ = new QWidget(this);
  toolbarSlot_->setObjectName("ToolbarSlot");
  toolbarSlot_->setLayout(new QHBoxLayout);
  toolbarSlot_->layout()->setContentsMargins(6, 4, 6, 4);
  column->addWidget(toolbarSlot_);
  auto* newNote = new QToolButton(toolbarSlot_);
  newNote->setObjectName("NewNoteButton");
  newNote->setText(q(texts::newNote));
  newNote->setToolTip(q(texts::newNoteToolTip));
  newNote->setAccessibleName(q(texts::newNote));
  newNote->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  newNote->setAutoRaise(true);
  // The names are tried in order and the first that gives an icon is kept. If neither does, the
  // button shows its text alone.
  for (const char* symbol : {"square.and.pencil", "pencil"}) {
    newNote->setIcon(bundledSymbolIcon(symbol, palette().color(QPalette::ButtonText)));
    if (!newNote->icon().isNull()) break;
  }
  connect(newNote, &QToolButton::clicked, this, [this] { state_.createNote(); });
  // The cast relies on the QHBoxLayout given to the slot above; another layout type there would
  // make it undefined behaviour.
  auto* toolbarRow = static_cast<QHBoxLayout*>(toolbarSlot_->layout());
  toolbarRow->addWidget(newNote);
  // The items sit at the leading edge; the others go before this stretch.
  toolbarRow->addStretch(1);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName("MainWindowSplitter");
  splitter_->setChildrenCollapsible(false);
  column->addWidget(splitter_, 1);

  LibraryModel& model = state_.model();
  sidebar_ = new SidebarView(model);
  sidebar_->setMinimumWidth(sidebarWidths[0]);
  sidebar_->setMaximumWidth(sidebarWidths[2]);
  // Without a settings model the sidebar keeps its own default. The callback holds the raw
  // settings pointer, so the observation is cancelled in the destructor.
  if (SettingsModel* settings = state_.settings()) {
    sidebar_->setShowNoteCounts(settings->snapshot().showNoteCounts);
    settingsObservation_ = settings->observe(
        [this, settings] { sidebar_->setShowNoteCounts(settings->snapshot().showNoteCounts); });
  }
  noteList_ = new NoteListView(model);
  noteList_->setMinimumWidth(noteListWidths[0]);
  noteList_->setMaximumWidth(noteListWidths[2]);
  // The bridge finds the list and the splitter through its anchor over the list.
  new WindowBridgeAnchor(&state_.bridge(), noteList_);
  editorPane_ = new EditorPane(state_);
  installNoteTypeToolbarMenu(*editorPane_->noteTypeMenuSlot(), model);

  splitter_->addWidget(sidebar_);
  splitter_->addWidget(noteList_);
  splitter_->addWidget(editorPane_);
  // Width gained by the window goes to the editor, while the sidebar and the list keep theirs.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 0);
  splitter_->setStretchFactor(2, 1);
  // The sidebar may be dragged shut, which hides it.
  splitter_->setCollapsible(0, true);
  // The numbers need not add up to the real width: the splitter shares out the difference between
  // their sum, 1520, and what it has.
  splitter_->setSizes({sidebarWidths[1], noteListWidths[1], 1000});
  connect(splitter_, &QSplitter::splitterMoved, this, [this] { splitterMoved(); });

  connect(sidebar_, &SidebarView::focusNoteListRequested, this,
          [this] { setPane(Pane::noteList); });
  connect(noteList_, &NoteListView::focusSidebarRequested, this,
          [this] { setPane(Pane::sidebar); });
  connect(noteList_, &NoteListView::focusEditorRequested, this, [this] { focusEditor(); });
  connect(noteList_, &NoteListView::sortInboxRequested, this, [this] { state_.showSortInbox(); });
  connect(noteList_, &NoteListView::openInNewWindowRequested, this,
          [this](const QStringList& noteIds) {
            std::set<std::string> ids;
            for (const QString& id : noteIds) ids.insert(id.toStdString());
            state_.openInNewWindow(ids);
          });
  // The list's and the sidebar's exports go the way of File ▸ Export Notes….
  const auto busy = [this] { return state_.isImportOrExportBusy(); };
  noteList_->isImportOrExportBusy = busy;
  sidebar_->isImportOrExportBusy = busy;
  connect(noteList_, &NoteListView::exportRequested, this, [this](const QStringList& noteIds) {
    MainWindowState::ExportTarget target;
    for (const QString& id : noteIds) target.noteIds.push_back(id.toStdString());
    state_.exportTo(target);
  });
  sidebar_->exportTag = [this](const std::string& tagPath) {
    state_.exportTo({MainWindowState::ExportTarget::Kind::tag, {}, tagPath});
  };
  // A key press goes to whichever widget has the focus, and one that a child uses up would not
  // reach this widget. Qt drops the filter when this object is destroyed.
  qApp->installEventFilter(this);
  connect(noteList_, &NoteListView::deletePermanentlyRequested, this, [this] {
    // Asking again while the same question is pending changes nothing, so the alert on screen
    // stays instead of being closed and rebuilt.
    if (state_.pendingConfirmation() != DestructiveAction::deletePermanently)
      state_.setPendingConfirmation(DestructiveAction::deletePermanently);
  });

  stateObservation_ = state_.observe([this](MainWindowState::Property property) {
    using P = MainWindowState::Property;
    switch (property) {
      case P::columnVisibility:
        applyColumnVisibility();
        break;
      case P::pendingConfirmation:
        presentConfirmation();
        break;
      case P::searchFocusRequest:
        if (auto* field = noteList_->findChild<NoteSearchField*>()) field->requestFocus();
        break;
      case P::sortInbox:
        // The old sheet goes first whatever follows, so a cleared model closes it and a new model
        // replaces it. The QPointer turns null by itself, and deleting null does nothing.
        delete sortInboxSheet_.data();
        if (state_.sortInbox() && sortInboxSheetFactory()) {
          sortInboxSheet_ = sortInboxSheetFactory()(state_, *state_.sortInbox());
        }
        break;
    }
  });
  // None of these runs for the initial value.
  modelObservation_ = model.observe([this](LibraryModel::Property property) {
    using P = LibraryModel::Property;
    switch (property) {
      case P::scope:
        showScopeTitle();
        state_.saveWindowState();
        break;
      case P::workspace:
      case P::focusedNoteID:
        state_.saveWindowState();
        break;
      case P::workspaceTagExists:
      case P::counts:
      case P::tagTree:
        // Each of these can take away the place on show. When the last pinned note is unpinned,
        // for example, counts.pinned becomes 0 and the Pinned scope gives way to Notes.
        state_.reconcileScope();
        break;
      default:
        break;
    }
  });
  searchObservation_ = model.search().observe([this](NoteSearch::Property property) {
    if (property == NoteSearch::Property::terms) state_.highlightSearchTerms();
  });
  connect(&EnvironmentSignals::shared(), &EnvironmentSignals::revealRecoveredNote, this,
          [this](AppEnvironment* sender, const QVariantMap& userInfo) {
            // The signal object is shared, so a note recovered in another environment must not be
            // looked for in this window's library.
            if (sender == &state_.environment()) revealRecoveredNote(userInfo);
          });

  // The observer reports later changes only, so the first layout is applied by hand. The
  // presentations come last because they may reach for panes and slots that must exist by then.
  applyColumnVisibility();
  for (const Presentation& install : presentations()) install(*this);
}

MainWindow::~MainWindow() {
  // The child widgets are still whole here and go only in the QWidget destructor. Cancelling now
  // keeps a late callback from reaching them on their way down.
  stateObservation_.cancel();
  modelObservation_.cancel();
  searchObservation_.cancel();
  settingsObservation_.cancel();
  // The editor's web view is the controller's: it must not go with the pane.
  if (editorPane_ != nullptr && editorPane_->webViewSlot() != nullptr &&
      editorPane_->webViewSlot()->view() != nullptr) {
    // Without a parent the view is out of the tree that the QWidget destructor deletes. view()
    // reads a QPointer, so it is null if the view has already gone.
    editorPane_->webViewSlot()->view()->setParent(nullptr);
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only now is the window the one that shows the view.
  showScopeTitle();
  // Its size came before it was shown, when the columns could not yet be fitted to it.
  if (sidebar_->isHidden() == showsSidebar()) applyColumnVisibility();
  keepEditorReadable();
  // Later show events, as after the window was hidden, refit the columns but leave the keyboard
  // where it is.
  if (appeared_) return;
  appeared_ = true;
  // The window opens with the keyboard in the note list.
  QTimer::singleShot(0, this, [self = QPointer<MainWindow>(this)] {
    // This runs on a later turn of the event loop, when the window may already be gone.
    if (self) self->setPane(Pane::noteList);
  });
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The two calls answer opposite questions, so equal answers mean a mismatch: hidden though it
  // should show, or showing though it should not. A resize that does not cross the limit skips the
  // column pass.
  if (sidebar_->isHidden() == showsSidebar()) applyColumnVisibility();
  keepEditorReadable();
}

bool MainWindow::roomForSidebar() const {
  // A window not shown yet has no width of its own.
  if (!isVisible()) return true;
  const bool list = state_.columnVisibility() != ColumnVisibility::detailOnly;
  const int handle = splitter_->handleWidth();
  // Minimum widths are counted, since the list is narrowed before the sidebar is given up. With a
  // handle of 5 the three columns need 180 + 5 + 240 + 5 + 360 = 790, so at 789 there is no room;
  // without the list 545 is enough.
  const int needed =
      sidebarWidths[0] + handle + (list ? noteListWidths[0] + handle : 0) + editorReadableWidth;
  return splitter_->width() >= needed;
}

bool MainWindow::showsSidebar() const {
  const ColumnVisibility visibility = state_.columnVisibility();
  // Lack of room hides the sidebar without changing the stored visibility, so it returns once the
  // window is wide enough. A sidebar the user asked for shows even where there is no room.
  return (visibility == ColumnVisibility::all || visibility == ColumnVisibility::automatic) &&
         (roomForSidebar() || state_.sidebarAsked());
}

void MainWindow::keepEditorReadable() {
  QList<int> sizes = splitter_->sizes();
  if (sizes.size() != 3 || noteList_->isHidden() || sizes[2] >= editorReadableWidth) return;
  // The list gives what the editor lacks, but not below its own minimum. Sizes 220, 300, 320
  // become 220, 260, 360; sizes 220, 300, 280 become 220, 240, 340, which is as far as it goes.
  // The sidebar's width is not touched.
  const int given = std::min(sizes[1] - noteListWidths[0], editorReadableWidth - sizes[2]);
  if (given <= 0) return;
  sizes[1] -= given;
  sizes[2] += given;
  applying_ = true;
  splitter_->setSizes(sizes);
  applying_ = false;
}

void MainWindow::showScopeTitle() {
  // While the app is locked the window keeps the neutral title the lock gave it.
  if (state_.environment().appLock().isLocked()) return;
  window()->setWindowTitle(QString::fromStdString(appWindowTitle(scopeTitle(state_.model().scope()))));
}

void MainWindow::applyColumnVisibility() {
  applying_ = true;
  const ColumnVisibility visibility = state_.columnVisibility();
  const bool sidebar = showsSidebar();
  const bool list = visibility != ColumnVisibility::detailOnly;
  // This must be read before setVisible, which wipes out the difference between a sidebar just
  // brought back and one that was there already.
  const bool sidebarWasHidden = sidebar_->isHidden();
  sidebar_->setVisible(sidebar);
  noteList_->setVisible(list);
  // The width is tested too, because a sidebar dragged shut has width 0 without having been hidden
  // by this method.
  if (sidebar && (sidebarWasHidden || splitter_->sizes().value(0) == 0)) {
    // Shown again at its ideal width, taken from the editor; where there is no room for it, at
    // its least.
    const int width = roomForSidebar() ? sidebarWidths[1] : sidebarWidths[0];
    QList<int> sizes = splitter_->sizes();
    // The sum stays the same, so the list keeps its width: 0, 300, 1000 with a width of 220
    // becomes 220, 300, 780. An editor too narrow to give that much is left to the splitter's own
    // sharing.
    if (sizes.size() == 3 && sizes[2] > width) {
      sizes[0] = width;
      sizes[2] -= width;
      splitter_->setSizes(sizes);
    }
  }
  applying_ = false;
}

void MainWindow::splitterMoved() {
  if (applying_) return;
  const bool sidebarShut = splitter_->sizes().value(0) == 0;
  const ColumnVisibility visibility = state_.columnVisibility();
  // The user's dragging writes back what shows.
  if (sidebarShut &&
      (visibility == ColumnVisibility::all || visibility == ColumnVisibility::automatic)) {
    // The change returns through the state's observer to applyColumnVisibility, which then hides
    // the sidebar properly. The state also saves the new layout.
    state_.setColumnVisibility(ColumnVisibility::doubleColumn);
  }
}

std::optional<Pane> MainWindow::pane() const {
  const QWidget* focused = commandFocusWidget();
  if (contains(sidebar_, focused)) return Pane::sidebar;
  if (contains(noteList_, focused)) return Pane::noteList;
  return std::nullopt;
}

void MainWindow::setPane(std::optional<Pane> pane) {
  // An empty value leaves the focus where it is; it does not clear it.
  if (!pane) return;
  if (*pane == Pane::sidebar) {
    // A hidden sidebar cannot take the keyboard, so the request is dropped and the focus stays.
    if (sidebar_->isVisible()) sidebar_->setFocus(Qt::OtherFocusReason);
  } else {
    noteList_->focusList();
  }
}

void MainWindow::focusEditor() {
  if (state_.editor && state_.model().focusedNoteID()) state_.editor->focusEditor();
}

MainWindowFocusedValues MainWindow::focusedValues() const {
  MainWindowFocusedValues values;
  // The state is lent, not owned: the values are a snapshot to be used while this window lives.
  values.mainWindow = &state_;
  values.noteListFocused = state_.bridge().isNoteListFocused();
  values.windowCommandState = state_.commandState();
  values.editorFocused = state_.bridge().isEditorFocused();
  values.hasFocusedNote = state_.model().focusedNoteID().has_value();
  return values;
}

void MainWindow::revealRecoveredNote(const QVariantMap& userInfo) {
  const QVariant noteId = userInfo.value("noteID");
  // A missing entry gives an invalid variant, which fails this test as well as a value of another
  // type does.
  if (noteId.typeId() != QMetaType::QString) return;
  // The note is revealed first because focusEditor does nothing until the model has a focused
  // note.
  state_.model().revealNote(noteId.toString().toStdString());
  focusEditor();
}

void MainWindow::presentConfirmation() {
  const std::optional<DestructiveAction> pending = state_.pendingConfirmation();
  if (!pending) {
    // Closing the alert runs its finished handler, which finds nothing pending and so does not
    // change the state again.
    if (alert_) alert_->done(QMessageBox::Cancel);
    return;
  }
  if (alert_) alert_->done(QMessageBox::Cancel);
  const bool trash = *pending == DestructiveAction::emptyTrash;
  const QString title = q(trash ? texts::emptyTrashTitle : texts::deletePermanentlyTitle);
  auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
  alert->setObjectName("ConfirmationAlert");
  alert->setInformativeText(q(trash ? texts::emptyTrashMessage : texts::deletePermanentlyMessage));
  alert->setWindowModality(Qt::WindowModal);
  // The alert deletes itself when closed; alert_ is a QPointer and turns null with it.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* destructive =
      alert->addButton(q(trash ? texts::emptyTrashButton : texts::deletePermanentlyButton),
                       QMessageBox::DestructiveRole);
  QPushButton* cancel = alert->addButton(q(texts::cancel), QMessageBox::RejectRole);
  // Cancel answers both Return and Escape, so a key pressed without reading deletes nothing.
  alert->setDefaultButton(cancel);
  alert->setEscapeButton(cancel);
  // The button's handler keeps its own copy, because the finished handler below clears the pending
  // value.
  const DestructiveAction action = *pending;
  connect(destructive, &QPushButton::clicked, this,
          [this, action] { state_.performConfirmed(action); });
  // Dismissed any other way (Cancel, Escape, closed): nothing is deleted.
  connect(alert, &QMessageBox::finished, this, [this, alert] {
    // A newer alert may have taken the place by now, and its pointer must stay.
    if (alert_ == alert) alert_ = nullptr;
    if (state_.pendingConfirmation()) state_.setPendingConfirmation(std::nullopt);
  });
  alert_ = alert;
  openModal(*alert);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Qt delivers a key to the native window object before the focused widget. Skipping what is not
  // a widget keeps one key press from being handled at both stops.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  // Key events of every window pass here: only this window's own count.
  const QWidget* widget = static_cast<QWidget*>(watched);
  if (widget->window() != window()) return false;
  const auto& key = *static_cast<QKeyEvent*>(event);
  // The test is for presence, not for the value: false is a valid answer and means forwards.
  if (const std::optional<bool> backwards = paneKey(key)) {
    focusNextPane(*backwards);
    return true;
  }
  return state_.handleKeyDown(key, widget->window());
}

// F6 and Ctrl+Tab go from pane to pane, as in the desktop's other applications; Tab itself
// stays with the editor, which indents with it. Shift goes the other way.
std::optional<bool> MainWindow::paneKey(const QKeyEvent& key) {
  // Other bits, such as the keypad's, are masked out so that they do not spoil the exact
  // comparisons below.
  const Qt::KeyboardModifiers modifiers =
      key.modifiers() &
      (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  // F6 alone gives false, forwards, and Shift+F6 gives true; with Ctrl, Alt or Meta held it is not
  // a pane key.
  if (key.key() == Qt::Key_F6 && (modifiers & ~Qt::ShiftModifier) == 0)
    return modifiers == Qt::ShiftModifier;
  if (key.key() == Qt::Key_Tab && modifiers == Qt::ControlModifier) return false;
  // Qt reports Shift+Tab as Backtab, and the Shift bit may or may not come with it, so both forms
  // count as backwards.
  if (key.key() == Qt::Key_Backtab &&
      (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) || modifiers == Qt::ControlModifier))
    return true;
  return std::nullopt;
}

void MainWindow::focusNextPane(bool backwards) {
  enum Stop { sidebar, noteList, editor };
  // Stops are collected from left to right and hidden panes are left out, so the focus does not
  // land on something unseen.
  std::vector<Stop> stops;
  if (sidebar_->isVisible()) stops.push_back(sidebar);
  if (noteList_->isVisible()) stops.push_back(noteList);
  if (editorPane_->isWebViewVisible()) stops.push_back(editor);
  if (stops.empty()) return;
  std::optional<Stop> at;
  if (const auto focused = pane())
    at = *focused == Pane::sidebar ? sidebar : noteList;
  else if (state_.bridge().isEditorFocused())
    at = editor;
  // With the focus outside the stops this is end(), and the walk starts at the first stop, or at
  // the last one when going backwards.
  const auto found = at ? std::find(stops.begin(), stops.end(), *at) : stops.end();
  // Going back adds size - 1 instead of subtracting 1, since the index is unsigned. With three
  // stops, back from 0 is (0 + 2) % 3 = 2, and forwards from 2 is (2 + 1) % 3 = 0.
  std::size_t next;
  if (found == stops.end())
    next = backwards ? stops.size() - 1 : 0;
  else
    next = (std::size_t(found - stops.begin()) + (backwards ? stops.size() - 1 : 1)) % stops.size();
  switch (stops[next]) {
    case sidebar:
      setPane(Pane::sidebar);
      break;
    case noteList:
      setPane(Pane::noteList);
      break;
    case editor:
      focusEditor();
      break;
  }
}

}  // namespace kivo
