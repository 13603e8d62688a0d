/*
 * Fills a menu with commands for the focused main window's selected notes and keeps their titles,
 * shortcuts and enabled states in step with that window. build() creates the items once; update()
 * then asks focusedWindow_ for the window, moves the observers to it through watch() and works the
 * items out from a single NoteCommandState. update() runs when the menu opens, when the watched
 * window's focus changes, after observed model changes by way of followUp_, and first thing when
 * an item is triggered. installNoteMenu() puts such a menu on a window's bar and adds an Edit menu
 * before it if the bar has none.
 */
#include "menus/note_menu.h"

#include <QAction>
#include <QKeySequence>

#include "common/after_paint.h"
#include "common/window_bridge.h"
#include "environment/app_environment.h"
#include "library/library_model.h"
#include "mainwindow/main_window_state.h"
#include "menus/menu_mnemonics.h"
#include "notecommands/note_type_items.h"
#include "notecommands/note_type_menu.h"
#include "vault/note_vault.h"

namespace kivo {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

// The menu is the QObject parent, so it deletes this object with itself. The order of the body
// matters: update() cancels followUp_ and writes to the items without null checks, so both must
// exist before it first runs.
NoteMenu::NoteMenu(QMenu& menu, std::function<MainWindowState*()> focusedWindow,
                   NoteMenuCommands commands)
    : QObject(&menu),
      menu_(&menu),
      focusedWindow_(std::move(focusedWindow)),
      commands_(std::move(commands)) {
  followUp_ = new UpdateAfterPaint(this, [this] { update(); });
  build();
  connect(&menu, &QMenu::aboutToShow, this, &NoteMenu::update);
  update();
}

NoteMenu::~NoteMenu() { QObject::disconnect(focusConnection_); }

QAction* NoteMenu::add(QMenu& menu, const char* title, const std::function<void()>& act,
                       bool needsMainWindow) {
  QAction* action = menu.addAction(QString::fromUtf8(title));
  // A held shortcut acts once.
  action->setAutoRepeat(false);
  // For an item that needs a main window, the check after update() is what lets the handlers in
  // build() dereference window() without testing it. The other items are judged by their enabled
  // state, so their handlers may be handed a null window.
  connect(action, &QAction::triggered, this, [this, act, action, needsMainWindow] {
    // The shortcut of an item may fire before the menu was ever shown.
    update();
    // The items with rules of their own also act for a note window or a window behind.
    if (needsMainWindow ? focusedWindow_ && focusedWindow_() : action->isEnabled()) act();
  });
  return action;
}

void NoteMenu::build() {
  QMenu& menu = *menu_;
  // Copied into each handler, so the window is looked up when an item is triggered and not fixed
  // when the menu is built.
  const auto window = [this] { return focusedWindow_(); };
  openInNewWindow_ = add(menu, "Open In New Window", [window] {
    MainWindowState* state = window();
    state->openInNewWindow(state->model().selectedNoteIDs());
  });
  menu.addSeparator();
  pin_ = add(menu, "Pin", [window] { window()->model().togglePin("pin"); });
  pin_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+P")));
  archive_ = add(menu, "Archive", [window] { window()->model().archiveSelected("archive"); });
  trash_ = add(menu, "Move to Trash", [window] { window()->model().trashSelected("trash"); });
  restore_ = add(menu, "Restore", [window] { window()->model().restoreNotes("restore"); });
  restore_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+R")));
  // Deletes nothing itself: it only leaves a pending confirmation on the window.
  deletePermanently_ = add(menu, "Delete Permanently\u2026", [window] {
    window()->setPendingConfirmation(DestructiveAction::deletePermanently);
  });
  menu.addSeparator();
  duplicate_ = add(menu, "Duplicate", [window] { window()->model().duplicateSelected(); });
  // Passes window() on as it is: with a note window focused there may be no focused main window,
  // and the command then gets null.
  remindMe_ = add(
      menu, "Remind Me\u2026",
      [this, window] {
        if (commands_.remindMe) commands_.remindMe(window(), false);
      },
      false);
  noteHistory_ = add(
      menu, "Note History\u2026",
      [this, window] {
        if (commands_.showNoteHistory) commands_.showNoteHistory(window());
      },
      false);
  nextUp_ = add(
      menu, "Next Up",
      [this, window] {
        if (commands_.showNextUp) commands_.showNextUp(window());
      },
      false);
  menu.addSeparator();
  typeMenu_ = menu.addMenu(QStringLiteral("Type"));
  fillNoteTypeItems(*typeMenu_, NoteCommandState::empty(), true,
                    [this](std::optional<NoteType> type) {
                      // The type items do not go through add(), so this handler does its own
                      // update() and its own test for a missing window.
                      update();
                      MainWindowState* state = focusedWindow_ ? focusedWindow_() : nullptr;
                      if (!state) return;
                      state->model().setNoteType(type, state->model().undoManager.lock());
                    });
  privacyMenu_ = menu.addMenu(QStringLiteral("Privacy"));
  lockNote_ = add(*privacyMenu_, "Lock Note", [this, window] {
    if (commands_.lockSelection) commands_.lockSelection(*window());
  });
  removeLock_ = add(*privacyMenu_, "Remove Lock from Note", [this, window] {
    if (commands_.removeLockFromSelection) commands_.removeLockFromSelection(*window());
  });
  privacyMenu_->addSeparator();
  changePassword_ = add(*privacyMenu_, "Change Password\u2026", [this, window] {
    if (commands_.changePassword) commands_.changePassword(*window());
  });
  lockNow_ =
      add(*privacyMenu_, "Lock Now", [window] { window()->environment().vault().lockNow([] {}); });
  removeTag_ = add(menu, "Remove Tag", [window] {
    // The scope is held by value, so the tag that was checked is the tag removed, whatever the
    // flush does to the model's scope in between.
    MainWindowState* state = window();
    // The scope may have changed since the menu was shown.
    const SidebarScope scope = state->model().scope();
    if (scope.kind != SidebarScope::Kind::tag) return;
    state->environment().flushAllSessions();
    state->model().removeTag("remove tag", scope.tagPath);
  });
}

// Moves both observers to another window. The same window returns early and keeps its observers,
// which makes it cheap for update() to call this each time; null drops the old observers and adds
// none.
void NoteMenu::watch(MainWindowState* window) {
  if (window == watched_) return;
  watched_ = window;
  modelObservation_.cancel();
  QObject::disconnect(focusConnection_);
  if (!window) return;
  modelObservation_ = window->model().observe([this](LibraryModel::Property property) {
    using P = LibraryModel::Property;
    // A change of any other property does not request an update.
    if (property == P::scope || property == P::items || property == P::selectedNoteIDs ||
        property == P::counts || property == P::unlistedFocusedItem)
      followUp_->request();
  });
  // Focus counts because Move to Trash has its shortcut only while the note list has the keyboard.
  focusConnection_ =
      connect(&window->bridge(), &WindowBridge::focusChanged, this, &NoteMenu::update);
}

NoteCommandState NoteMenu::state() const {
  MainWindowState* window = focusedWindow_ ? focusedWindow_() : nullptr;
  return window ? window->model().commandState() : NoteCommandState::empty();
}

// Works out every item afresh, so it can be called at any time and repeatedly. A pending follow-up
// is cancelled first, since this run already does its work.
void NoteMenu::update() {
  followUp_->cancel();
  if (!menu_) return;
  MainWindowState* window = focusedWindow_ ? focusedWindow_() : nullptr;
  watch(window);
  const NoteCommandState state = this->state();
  const bool selection = window && state.hasSelection;
  // Without an isAppLocked command the application counts as unlocked; without isNoteWindowFocused
  // no note window counts as focused.
  const bool appUnlocked = !(commands_.isAppLocked && commands_.isAppLocked());
  const bool noteWindow = commands_.isNoteWindowFocused && commands_.isNoteWindowFocused();

  openInNewWindow_->setEnabled(selection);
  pin_->setText(state.allPinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"));
  pin_->setEnabled(selection);
  // With a note selected in the archive, Archive is off while Move to Trash and Restore are on; in
  // the trash, Archive, Move to Trash and Duplicate are off while Restore and Delete Permanently
  // are on.
  archive_->setEnabled(selection && !state.isArchive() && !state.isTrash());
  trash_->setEnabled(selection && !state.isTrash());
  // Ctrl+Backspace belongs to the text while the editor has the keyboard.
  const bool listFocused = window && window->bridge().isNoteListFocused();
  trash_->setShortcut(listFocused ? QKeySequence(QStringLiteral("Ctrl+Backspace"))
                                  : QKeySequence());
  restore_->setEnabled(selection && (state.isArchive() || state.isTrash()));
  deletePermanently_->setEnabled(selection && state.isTrash());
  duplicate_->setEnabled(selection && !state.isTrash() && state.lockedCount == 0);

  // A focused note window is enough by itself. Otherwise the main window must have exactly one
  // note selected outside the trash: two selected notes turn these items off.
  const bool noteTarget =
      appUnlocked && (noteWindow || (window && state.selectedCount == 1 && !state.isTrash()));
  remindMe_->setEnabled(noteTarget && commands_.remindMe);
  noteHistory_->setEnabled(noteTarget && commands_.showNoteHistory);
  // Next Up needs no selection, and a main window in the background will do.
  const bool anyMainWindow =
      window || (commands_.frontMainWindow && commands_.frontMainWindow() != nullptr);
  nextUp_->setEnabled(appUnlocked && anyMainWindow && commands_.showNextUp);

  const bool typeable = window && NoteTypeMenu::isEnabled(state);
  for (QAction* action : typeMenu_->actions())
    if (!action->isSeparator()) action->setEnabled(typeable);

  // On while at least one selected note is unlocked: 1 locked of 3 gives 1 < 3, while 3 of 3 is
  // off. An empty selection gives 0 < 0, so it needs no test of its own.
  lockNote_->setEnabled(window && state.lockedCount < state.selectedCount && !state.isTrash() &&
                        commands_.lockSelection);
  removeLock_->setEnabled(window && state.selectedCount == 1 && state.lockedCount == 1 &&
                          !state.isTrash() && commands_.removeLockFromSelection);
  changePassword_->setEnabled(window && state.privacy.hasPassword && commands_.changePassword);
  lockNow_->setEnabled(window && window->environment().vault().access() != nullptr);

  // Outside a tag scope the item is hidden, not just greyed out, and keeps its last title. For the
  // tag path "work/plan" it reads: Remove Tag “work/plan”.
  const bool removeTag = window && state.isTagScope() && state.hasSelection;
  removeTag_->setVisible(removeTag);
  removeTag_->setEnabled(removeTag);
  if (removeTag)
    removeTag_->setText(QStringLiteral("Remove Tag \u201C") + text(state.scope.tagPath) +
                        QStringLiteral("\u201D"));
}

NoteMenu* installNoteMenu(QMenuBar& bar, MainWindowState& window, NoteMenuCommands commands) {
  QMenu* edit = nullptr;
  // Titles are compared without their mnemonic marks, so "&Edit" is found as well. An Edit menu
  // already there is left as it is.
  for (QAction* action : bar.actions())
    if (action->menu() && MenuMnemonics::plain(action->text()) == QStringLiteral("Edit"))
      edit = action->menu();
  if (!edit) {
    edit = bar.addMenu(QStringLiteral("Edit"));
    // Held weakly, so the menu does not keep the undo manager alive; once it is gone, both items
    // do nothing and are disabled at the next refresh.
    const std::weak_ptr<UndoManager> weak = window.undoManager();
    // No Ctrl+Z here: while the editor has the keyboard it belongs to the page's own history.
    QAction* undo = edit->addAction(QStringLiteral("Undo"));
    QAction* redo = edit->addAction(QStringLiteral("Redo"));
    QObject::connect(undo, &QAction::triggered, edit, [weak] {
      // Asked again here because the enabled state is only refreshed when the menu opens and may
      // be out of date.
      if (auto manager = weak.lock(); manager && manager->canUndo()) manager->undo();
    });
    QObject::connect(redo, &QAction::triggered, edit, [weak] {
      if (auto manager = weak.lock(); manager && manager->canRedo()) manager->redo();
    });
    const auto refresh = [weak, undo, redo] {
      const auto manager = weak.lock();
      undo->setText(manager ? text(manager->undoMenuItemTitle()) : QStringLiteral("Undo"));
      redo->setText(manager ? text(manager->redoMenuItemTitle()) : QStringLiteral("Redo"));
      undo->setEnabled(manager && manager->canUndo());
      redo->setEnabled(manager && manager->canRedo());
    };
    QObject::connect(edit, &QMenu::aboutToShow, edit, refresh);
    refresh();
  }
  QMenu* menu = bar.addMenu(QStringLiteral("Note"));
  // The menu acts on this window whether or not it has the focus, and the pointer is kept, so the
  // window must outlive the menu's use. The returned object belongs to the new menu and must not
  // be deleted by the caller.
  MainWindowState* state = &window;
  return new NoteMenu(
      *menu, [state] { return state; }, std::move(commands));
}

}  // namespace kivo
