/*
 * Holds the application's menu commands as one table and builds a menu bar from it for each window
 * that asks. A command pairs its menu group, title and shortcuts with functions that take a
 * CommandFocus, a fresh picture of the window, editor and undo manager in use. Menu actions,
 * shortcuts and calls by title all test the enabled function before performing. Showing a menu, or
 * pressing a key that belongs to one, evaluates the rules; once the menus close, the items are
 * enabled again. Plugins fill the remaining places, and those that add items must be set before a
 * bar is made.
 */
#include "menus/kivo_notes_commands.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QShortcut>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <map>

#include "appmodel/app_model.h"
#include "appmodel/main_window_host.h"
#include "appmodel/note_window_host.h"
#include "appmodel/window_activation.h"
#include "captureui/capture_shortcut.h"
#include "common/keyboard_focus.h"
#include "common/shortcut_text.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/capture_settings.h"
#include "environment/undo_manager.h"
#include "mainwindow/main_window.h"
#include "menus/menu_mnemonics.h"
#include "store/setting_key.h"

namespace kivo {

namespace {

// The text field or editor page that has the keyboard in the focused window.
QWidget* focusedTextWidget(const CommandFocus& focus) {
  // The keyboard may be in another window than the one the command is for; then there is no
  // target, so the command cannot change text elsewhere.
  QWidget* widget = commandFocusWidget();
  if (widget == nullptr || focus.window == nullptr || widget->window() != focus.window)
    return nullptr;
  return widget;
}

QWebEngineView* focusedWebView(const CommandFocus& focus) {
  // The web engine can give the keyboard to a widget inside its view, so the search climbs from
  // the focused widget through its parents.
  for (QWidget* widget = focusedTextWidget(focus); widget != nullptr;
       widget = widget->parentWidget()) {
    if (auto* view = qobject_cast<QWebEngineView*>(widget)) return view;
  }
  return nullptr;
}

// Cut, Copy, Paste and Select All go to the page or the text field with the keyboard.
void editAction(const CommandFocus& focus, QWebEnginePage::WebAction pageAction, const char* slot) {
  // The page is tried first, because the focused widget inside a web view has no such slots. Other
  // widgets are called by slot name, and one that lacks the slot is left unchanged.
  if (QWebEngineView* view = focusedWebView(focus)) {
    view->page()->triggerAction(pageAction);
    return;
  }
  if (QWidget* widget = focusedTextWidget(focus))
    QMetaObject::invokeMethod(widget, slot, Qt::DirectConnection);
}

bool editorHasKeyboard(const CommandFocus& focus) {
  return focus.editorFocused || focusedWebView(focus) != nullptr;
}

// Undo and Redo in the note editor run the page's own history of the shown note: the web
// engine's undo spans every note the page has shown and would change another one.
bool runEditorHistory(const CommandFocus& focus, EditorCommandName command) {
  // False tells the caller to try the next history: first another web page with the keyboard, then
  // the window's undo manager. The editor counts as focused either by its own flag or because the
  // focused view is its view.
  if (focus.editor == nullptr) return false;
  QWebEngineView* view = focusedWebView(focus);
  if (!focus.editorFocused && (view == nullptr || view != focus.editor->webView())) return false;
  focus.editor->runCommand(command);
  return true;
}

}  // namespace

double KivoNotesCommands::zoomedIn(double zoom) {
  const double from = snapEditorZoom(zoom) + 0.000000001;
  for (double step : editorZoomSteps)
    if (step > from) return step;
  return 2.0;
}

// Mirrors zooming in: from 1.0 the limit is 0.999999999. The loop keeps overwriting its result, so
// with ascending steps the last one below the limit remains. Without such a step the result is
// 0.8.
double KivoNotesCommands::zoomedOut(double zoom) {
  const double from = snapEditorZoom(zoom) - 0.000000001;
  double found = 0.8;
  for (double step : editorZoomSteps)
    if (step < from) found = step;
  return found;
}

std::optional<QKeySequence> KivoNotesCommands::captureShortcut(const CaptureSettings* settings) {
  if (settings == nullptr || !settings->shortcutEnabled()) return std::nullopt;
  return keySequence(settings->combo());
}

KivoNotesCommands::KivoNotesCommands(AppModel* app, const CaptureSettings* captureSettings,
                                     QObject* parent)
    : QObject(parent), app_(app), captureSettings_(captureSettings) {
  // The table reads the capture settings while it is built, so that member has to be set by then.
  buildCommands();
  // Watching the application object shows key events for widgets in every window. Qt drops the
  // filter when this object is destroyed, so the destructor has nothing to undo.
  if (qApp != nullptr) qApp->installEventFilter(this);
}

KivoNotesCommands::~KivoNotesCommands() = default;

// Snapping happens on reading, so a stored value between two steps is still compared and stepped
// from a proper one. Without an app model the zoom is 1.0.
double KivoNotesCommands::currentZoom() const {
  return app_ != nullptr ? snapEditorZoom(app_->settings().snapshot().editorZoom) : 1.0;
}

void KivoNotesCommands::setZoom(double zoom) const {
  if (app_ != nullptr) app_->settings().set(SettingKeys::editorZoom, zoom);
}

// An existing front window is raised; a new one is requested only when there is no front state or
// it has no window yet.
void KivoNotesCommands::showMainWindow() const {
  if (app_ == nullptr) return;
  MainWindowState* front = app_->frontMainWindow();
  QWidget* window = front != nullptr ? front->window() : nullptr;
  if (window == nullptr) {
    app_->requestWindow(WindowRequest::main());
    return;
  }
  bringToFront(window);
  if (app_->activate) app_->activate();
}

// Entries give group, title, shortcuts, enabled rule, checked rule and action, in that order; an
// empty checked rule means the command is no toggle. Many actions use focus members or the app
// without a null test, since their enabled rule has already ruled that out. Code that calls an
// action directly must ask the rule first. The order of entries within a group is their order in
// the menu.
void KivoNotesCommands::buildCommands() {
  AppModel* app = app_;
  // Without an app model this is false, so the actions behind it may use the app freely.
  auto unlocked = [app](const CommandFocus&) {
    return app != nullptr && !app->environment().appLock().isLocked();
  };
  auto hasApp = [app](const CommandFocus&) { return app != nullptr; };
  auto hasMain = [](const CommandFocus& focus) { return focus.mainWindow != nullptr; };
  const auto key = [](const char* text) { return QKeySequence(QString::fromLatin1(text)); };
  auto& c = commands_;

  // ---- File
  c.push_back({"File",
               "New Note",
               {key("Ctrl+N")},
               [app](const CommandFocus& focus) {
                 // With an app model only the lock decides, so the command works with no main
                 // window in focus. Without one, a main window is enough, since it can create the
                 // note itself.
                 return app != nullptr ? !app->environment().appLock().isLocked()
                                       : focus.mainWindow != nullptr;
               },
               {},
               [app](const CommandFocus& focus) {
                 if (focus.mainWindow != nullptr) {
                   focus.mainWindow->createNote();
                 } else if (app != nullptr) {
                   app->newNote();
                 }
               }});
  c.push_back({"File",
               "New Note in New Window",
               {key("Ctrl+Alt+N")},
               unlocked,
               {},
               [app](const CommandFocus& focus) {
                 // From a note window, or with no window in focus, the front main window stands in
                 // as the origin.
                 app->newNoteInNewWindow(focus.mainWindow != nullptr ? focus.mainWindow
                                                                     : app->frontMainWindow());
               }});
  c.push_back({"File",
               "New Note from Template…",
               {key("Ctrl+Shift+N")},
               [this, unlocked](const CommandFocus& focus) {
                 // The plugin is looked up at each call through this object, so it may be set
                 // after the table is built; until then the command stays disabled.
                 return unlocked(focus) && static_cast<bool>(plugins.newNoteFromTemplate);
               },
               {},
               [this](const CommandFocus& focus) { plugins.newNoteFromTemplate(focus); }});
  c.push_back({"File", "New Window", {}, hasApp, {}, [app](const CommandFocus&) {
                 app->requestWindow(WindowRequest::main());
               }});
  c.push_back({"File",
               "Quick Open…",
               {key("Ctrl+O")},
               [this, unlocked](const CommandFocus& focus) {
                 return unlocked(focus) && static_cast<bool>(plugins.quickOpen);
               },
               {},
               [this](const CommandFocus& focus) { plugins.quickOpen(focus); }});
  QList<QKeySequence> capture;
  // An absent or switched off capture shortcut leaves the list empty, so the command stays in the
  // menu without a key. The combination is read while the table is built.
  if (auto shortcut = captureShortcut(captureSettings_)) capture.push_back(*shortcut);
  c.push_back(
      {"FileCapture", "Capture Thought", capture, unlocked, {}, [this, app](const CommandFocus&) {
         // The plugin, when set, replaces the app's own capture instead of adding to it.
         if (plugins.captureFromAnywhere) {
           plugins.captureFromAnywhere();
         } else {
           (void)app->captureThought();
         }
       }});
  // The desktop gives windows no close item of its own: each window's bar carries it.
  c.push_back({"FileClose",
               "Close Window",
               {key("Ctrl+W")},
               [](const CommandFocus& focus) { return focus.window != nullptr; },
               {},
               [](const CommandFocus& focus) { focus.window->close(); }});
  c.push_back({"FileTrash",
               "Empty Trash…",
               {key("Ctrl+Shift+Backspace")},
               [](const CommandFocus& focus) {
                 // A trash count of 0 disables the command and 1 is enough to enable it.
                 return focus.mainWindow != nullptr &&
                        focus.mainWindow->model().counts().trash >= 1;
               },
               {},
               [](const CommandFocus& focus) {
                 // Nothing is deleted here: the command only raises the confirmation. Invoked
                 // again while that one is pending, it leaves it alone.
                 if (focus.mainWindow->pendingConfirmation() != DestructiveAction::emptyTrash)
                   focus.mainWindow->setPendingConfirmation(DestructiveAction::emptyTrash);
               }});
  c.push_back({"FileQuit",
               "Quit " + QGuiApplication::applicationDisplayName(),
               {key("Ctrl+Q")},
               [this](const CommandFocus&) { return static_cast<bool>(plugins.quit); },
               {},
               [this](const CommandFocus&) { plugins.quit(); }});

  // ---- Edit: the focused editor's own undo, else the window's undo manager
  c.push_back({"Edit",
               "Undo",
               {QKeySequence::Undo},
               [](const CommandFocus& focus) {
                 // An editor or page with the keyboard keeps Undo enabled without being asked
                 // whether it has anything to undo. The undo manager's own answer matters only
                 // when the keyboard is elsewhere.
                 if (editorHasKeyboard(focus)) return true;
                 return focus.undoManager != nullptr && focus.undoManager->canUndo();
               },
               {},
               [](const CommandFocus& focus) {
                 // The order matters: the note editor's history, then any other focused web page,
                 // then the window's undo manager. Exactly one of them runs, so a key press in the
                 // editor cannot also undo a change to the library.
                 if (runEditorHistory(focus, EditorCommandName::undo)) return;
                 if (QWebEngineView* view = focusedWebView(focus)) {
                   view->page()->triggerAction(QWebEnginePage::Undo);
                 } else if (focus.undoManager != nullptr) {
                   focus.undoManager->undo();
                 }
               }});
  c.push_back({"Edit",
               "Redo",
               {QKeySequence::Redo},
               [](const CommandFocus& focus) {
                 if (editorHasKeyboard(focus)) return true;
                 return focus.undoManager != nullptr && focus.undoManager->canRedo();
               },
               {},
               [](const CommandFocus& focus) {
                 // Takes the same three steps as Undo, so both walk the same history for a given
                 // focus.
                 if (runEditorHistory(focus, EditorCommandName::redo)) return;
                 if (QWebEngineView* view = focusedWebView(focus)) {
                   view->page()->triggerAction(QWebEnginePage::Redo);
                 } else if (focus.undoManager != nullptr) {
                   focus.undoManager->redo();
                 }
               }});
  // Any focused widget in the command's window enables these four; whether it can carry out the
  // edit is settled by the slot call.
  const auto text = [](const CommandFocus& focus) { return focusedTextWidget(focus) != nullptr; };
  c.push_back({"EditText", "Cut", {QKeySequence::Cut}, text, {}, [](const CommandFocus& f) {
                 editAction(f, QWebEnginePage::Cut, "cut");
               }});
  c.push_back({"EditText", "Copy", {QKeySequence::Copy}, text, {}, [](const CommandFocus& f) {
                 editAction(f, QWebEnginePage::Copy, "copy");
               }});
  c.push_back({"EditText", "Paste", {QKeySequence::Paste}, text, {}, [](const CommandFocus& f) {
                 editAction(f, QWebEnginePage::Paste, "paste");
               }});
  c.push_back(
      {"EditText", "Select All", {QKeySequence::SelectAll}, text, {}, [](const CommandFocus& f) {
         editAction(f, QWebEnginePage::SelectAll, "selectAll");
       }});
  c.push_back(
      {"Find", "Search Notes", {key("Ctrl+Shift+F")}, hasMain, {}, [](const CommandFocus& focus) {
         focus.mainWindow->focusSearch();
       }});
  c.push_back({"EditMode",
               "Typewriter Mode",
               {key("Ctrl+Alt+W")},
               hasApp,
               [app](const CommandFocus&) {
                 // The answer is always a value, false without an app, because an empty one would
                 // mean that the command is no toggle.
                 return std::optional<bool>(app != nullptr &&
                                            app->settings().snapshot().typewriterMode);
               },
               [app](const CommandFocus&) {
                 app->settings().set(SettingKeys::typewriterMode,
                                     !app->settings().snapshot().typewriterMode);
               }});
  c.push_back({"EditSettings",
               "Settings…",
               {key("Ctrl+,")},
               [this](const CommandFocus&) { return static_cast<bool>(plugins.settings); },
               {},
               [this](const CommandFocus&) { plugins.settings(); }});

  // ---- View: Ctrl+Alt with a digit, since Super with one is the desktop's
  const auto layout = [](MainWindowLayout value) {
    // Builds one action per layout. It uses the main window untested, so it must be paired with
    // the rule that requires one.
    return [value](const CommandFocus& focus) { focus.mainWindow->setLayout(value); };
  };
  c.push_back({"View",
               "Show Editor Only",
               {key("Ctrl+Alt+1")},
               hasMain,
               {},
               layout(MainWindowLayout::editorOnly)});
  c.push_back({"View",
               "Show Notes and Editor",
               {key("Ctrl+Alt+2")},
               hasMain,
               {},
               layout(MainWindowLayout::notesAndEditor)});
  c.push_back({"View",
               "Show Tags, Notes and Editor",
               {key("Ctrl+Alt+3")},
               hasMain,
               {},
               layout(MainWindowLayout::all)});
  c.push_back({"ViewHistory",
               "Go Back",
               {key("Ctrl+[")},
               [](const CommandFocus& focus) {
                 // A window that offers no command state cannot go back, whatever its kind.
                 return focus.windowCommandState && focus.windowCommandState->canGoBack;
               },
               {},
               [](const CommandFocus& focus) {
                 // The command state alone does not tell the kind of window, so the action picks
                 // the one that is set.
                 if (focus.mainWindow != nullptr) {
                   focus.mainWindow->model().goBack();
                 } else if (focus.noteWindow != nullptr) {
                   focus.noteWindow->goBack();
                 }
               }});
  c.push_back({"ViewHistory",
               "Go Forward",
               {key("Ctrl+]")},
               [](const CommandFocus& focus) {
                 return focus.windowCommandState && focus.windowCommandState->canGoForward;
               },
               {},
               [](const CommandFocus& focus) {
                 if (focus.mainWindow != nullptr) {
                   focus.mainWindow->model().goForward();
                 } else if (focus.noteWindow != nullptr) {
                   focus.noteWindow->goForward();
                 }
               }});
  c.push_back({"ViewWorkspace",
               "Dismiss Workspace",
               {key("Ctrl+Shift+0")},
               [](const CommandFocus& focus) {
                 return focus.mainWindow != nullptr && focus.windowCommandState &&
                        focus.windowCommandState->isInWorkspace;
               },
               {},
               [](const CommandFocus& focus) { focus.mainWindow->model().dismissWorkspace(); }});
  c.push_back({"ViewInbox",
               "Sort Inbox",
               {},
               [](const CommandFocus& focus) {
                 return focus.mainWindow != nullptr &&
                        focus.mainWindow->model().counts().inbox >= 1;
               },
               {},
               [](const CommandFocus& focus) { focus.mainWindow->showSortInbox(); }});
  // The second key serves keyboards where plus shares a key with the equals sign, so zooming in
  // needs no Shift.
  c.push_back({"ViewZoom",
               "Zoom In",
               {QKeySequence::ZoomIn, key("Ctrl+=")},
               hasApp,
               {},
               [this](const CommandFocus&) { setZoom(zoomedIn(currentZoom())); }});
  c.push_back(
      {"ViewZoom", "Zoom Out", {QKeySequence::ZoomOut}, hasApp, {}, [this](const CommandFocus&) {
         setZoom(zoomedOut(currentZoom()));
       }});
  // The comparison uses the snapped zoom, so a stored value that snaps to 1.0 already counts as
  // actual size and disables the command.
  c.push_back(
      {"ViewZoom",
       "Actual Size",
       {key("Ctrl+0")},
       [this, hasApp](const CommandFocus& focus) { return hasApp(focus) && currentZoom() != 1.0; },
       {},
       [this](const CommandFocus&) { setZoom(1.0); }});

  // ---- Window
  c.push_back({"Window",
               "Float on Top",
               {},
               [](const CommandFocus& focus) {
                 // A note window whose state gives no floating value at all cannot float, which
                 // differs from a value of false: that one enables the command unchecked.
                 return focus.noteWindow != nullptr && focus.windowCommandState &&
                        focus.windowCommandState->isFloating.has_value();
               },
               [](const CommandFocus& focus) {
                 return std::optional<bool>(focus.windowCommandState &&
                                            focus.windowCommandState->isFloating == true);
               },
               [](const CommandFocus& focus) {
                 focus.noteWindow->setFloating(!focus.noteWindow->isFloating());
               }});
  c.push_back({"Window", "Main Window", {key("Ctrl+\\")}, hasApp, {}, [this](const CommandFocus&) {
                 showMainWindow();
               }});
}

// Titles are the keys, compared exactly as UTF-8 text: "Quick Open…" needs the single ellipsis
// character, and three dots find nothing. The first match is returned, so titles should stay
// unique across groups.
const KivoNotesCommands::Command* KivoNotesCommands::command(std::string_view title) const {
  for (const Command& command : commands_)
    if (command.title.toStdString() == title) return &command;
  return nullptr;
}

bool KivoNotesCommands::isEnabled(std::string_view title, const CommandFocus& focus) const {
  const Command* found = command(title);
  return found != nullptr && found->enabled(focus);
}

// Nothing is returned both for an unknown title and for a command that is no toggle, so a caller
// cannot tell the two apart from this alone.
std::optional<bool> KivoNotesCommands::isChecked(std::string_view title,
                                                 const CommandFocus& focus) const {
  const Command* found = command(title);
  if (found == nullptr || !found->checked) return std::nullopt;
  return found->checked(focus);
}

// Repeats the enabled test, so an unknown title or a command that is not allowed now does nothing.
void KivoNotesCommands::perform(std::string_view title, const CommandFocus& focus) const {
  const Command* found = command(title);
  if (found != nullptr && found->enabled(focus)) found->perform(focus);
}

QAction* KivoNotesCommands::bind(QMenu& menu, const Command& command,
                                 const CommandPlugins::Focus& focus) {
  QAction* action = menu.addAction(command.title);
  action->setShortcuts(command.shortcuts);
  // The window's own shortcuts: each window has a menu bar of its own.
  action->setShortcutContext(Qt::WindowShortcut);
  if (command.checked) action->setCheckable(true);
  // The action keeps a pointer into the table, so entries must stay where they are once a menu is
  // bound.
  const Command* target = &command;
  connect(action, &QAction::triggered, this, [target, focus, action] {
    // The focus is taken at the trigger and not when the menu was built. The rule is tested again
    // as well, because items of closed menus are left enabled.
    const CommandFocus now = focus();
    if (!target->enabled(now)) return;
    target->perform(now);
    // A toggle shows what the command made of it, not what the click did.
    if (target->checked) action->setChecked(target->checked(focus()) == true);
  });
  // The bar under construction is stored with the action; refreshing and releasing by window find
  // the action through it.
  bound_.push_back({action, target, focus, building_});
  return action;
}

void KivoNotesCommands::addCommands(QMenu& menu, const QString& group,
                                    const CommandPlugins::Focus& focus) {
  for (const Command& command : commands_)
    if (command.menu == group) bind(menu, command, focus);
}

void KivoNotesCommands::refresh(BoundAction& bound) const {
  // The menu owns the action and may be gone already.
  if (bound.action.isNull()) return;
  const CommandFocus focus = bound.focus();
  bound.action->setEnabled(bound.command->enabled(focus));
  // An unset answer compares unequal to true and shows as unchecked.
  if (bound.command->checked) bound.action->setChecked(bound.command->checked(focus) == true);
  // Undo and Redo carry the name of what they would undo.
  if (bound.command->title == "Undo" || bound.command->title == "Redo") {
    // The text restarts from the table's title each time, so a name shown for an earlier change
    // disappears once the editor has the keyboard or no undo manager is there.
    QString title = bound.command->title;
    if (!editorHasKeyboard(focus) && focus.undoManager != nullptr) {
      title = QString::fromStdString(bound.command->title == "Undo"
                                         ? focus.undoManager->undoMenuItemTitle()
                                         : focus.undoManager->redoMenuItemTitle());
    }
    bound.action->setText(title);
  }
}

void KivoNotesCommands::refreshWindow(QWidget* window) {
  // Actions of destroyed bars are dropped first, which keeps the list from growing as windows come
  // and go.
  std::erase_if(bound_, [](const BoundAction& bound) { return bound.action.isNull(); });
  for (BoundAction& bound : bound_) {
    // A null window refreshes the actions of every bar.
    if (window == nullptr || (bound.bar && bound.bar->window() == window)) refresh(bound);
  }
}

// A shortcut acts without its menu being shown: closed menus keep every item enabled, and
// each item checks its rule when it is triggered.
void KivoNotesCommands::releaseWindow(QWidget* window) {
  for (BoundAction& bound : bound_) {
    // An action bound outside the making of a bar has no bar and is passed over.
    if (bound.action.isNull() || !bound.bar || bound.bar->window() != window) continue;
    bound.action->setEnabled(true);
  }
}

// Menus are evaluated as they are shown, and a shortcut may fire before its menu ever was: before
// a key press that is the shortcut of an item in a window's bar, the menus holding that item are
// evaluated, outermost first, as showing them would. Other key presses evaluate nothing.
void KivoNotesCommands::evaluateMenus(QWidget* window, const QKeyEvent& key) {
  if (window == nullptr) return;
  // As the shortcut map does, a shifted key also matches the shortcut written without Shift.
  const QKeySequence pressed(key.keyCombination());
  // Ctrl+Shift+Plus, for instance, is also looked up as Ctrl+Plus, which finds Zoom In where that
  // is its key.
  const QKeySequence unshifted(
      QKeyCombination(key.modifiers() & ~Qt::ShiftModifier, Qt::Key(key.key())));
  // Destroyed bars must go first, since the loop below uses the rest without a null test.
  std::erase_if(bars_, [](const QPointer<QMenuBar>& bar) { return bar.isNull(); });
  for (const QPointer<QMenuBar>& bar : bars_) {
    if (bar->window() != window) continue;
    std::vector<QMenu*> chain;
    for (QMenu* menu : bar->findChildren<QMenu*>()) {
      const QList<QAction*> actions = menu->actions();
      const bool holds = std::any_of(actions.begin(), actions.end(), [&](const QAction* action) {
        const QList<QKeySequence> keys = action->shortcuts();
        return keys.contains(pressed) || keys.contains(unshifted);
      });
      if (!holds) continue;
      std::vector<QMenu*> outward;
      // Climbs from the menu that holds the key up to the bar, which is no menu and ends the
      // climb. For Ctrl+Shift+F this gives Find, Edit; reading it backwards puts Edit before Find.
      // A menu already in the chain is not added twice.
      for (QWidget* at = menu; auto* each = qobject_cast<QMenu*>(at); at = at->parentWidget())
        outward.push_back(each);
      for (auto each = outward.rbegin(); each != outward.rend(); ++each)
        if (std::find(chain.begin(), chain.end(), *each) == chain.end()) chain.push_back(*each);
    }
    // The signals go out after the search has ended, so handlers that change a menu's items do not
    // disturb it.
    for (QMenu* menu : chain) emit menu->aboutToShow();
  }
}

bool KivoNotesCommands::eventFilter(QObject* watched, QEvent* event) {
  // The override goes to the focus first and then up its parents: evaluated once, at the focus.
  if (event->type() == QEvent::ShortcutOverride && watched == QGuiApplication::focusObject()) {
    // The focus object need not be a widget; the active window then decides which bar is
    // evaluated.
    auto* widget = qobject_cast<QWidget*>(watched);
    evaluateMenus(widget != nullptr ? widget->window() : QApplication::activeWindow(),
                  *static_cast<const QKeyEvent*>(event));
  }
  // The event is passed on unconsumed, so the shortcut itself still fires after the evaluation.
  return QObject::eventFilter(watched, event);
}

// Fills the bar group by group, with plugin items in between; a plugin that is not set leaves its
// place out. The focus function is handed to every group and called anew at each use, so the bar
// follows its window's state.
QMenuBar* KivoNotesCommands::makeMenuBar(CommandPlugins::Focus focus, QWidget* parent) {
  auto* bar = new QMenuBar(parent);
  bars_.emplace_back(bar);
  // Must be set before the first item is bound and cleared at the end, or actions would be stored
  // with the wrong bar.
  building_ = bar;
  auto menu = [&](const QString& title) {
    QMenu* added = bar->addMenu(title);
    showDesktopShortcutText(*added);
    connect(added, &QMenu::aboutToShow, this, [this, bar] { refreshWindow(bar->window()); });
    // Moving from one menu to its neighbour hides the first before the second is active. Waiting
    // for the event loop lets the bar settle, and the guarded pointer covers a bar destroyed
    // meanwhile.
    connect(added, &QMenu::aboutToHide, this, [this, bar] {
      // Only once every menu of the bar is closed.
      QMetaObject::invokeMethod(
          this,
          [this, bar = QPointer<QMenuBar>(bar)] {
            if (bar && bar->activeAction() == nullptr) releaseWindow(bar->window());
          },
          Qt::QueuedConnection);
    });
    return added;
  };

  QMenu* file = menu("File");
  addCommands(*file, "File", focus);
  file->addSeparator();
  addCommands(*file, "FileCapture", focus);
  if (plugins.captureItems) plugins.captureItems(*file, focus);
  if (plugins.importExport) {
    file->addSeparator();
    plugins.importExport(*file, focus);
  }
  file->addSeparator();
  addCommands(*file, "FileClose", focus);
  file->addSeparator();
  addCommands(*file, "FileTrash", focus);
  file->addSeparator();
  addCommands(*file, "FileQuit", focus);

  QMenu* edit = menu("Edit");
  addCommands(*edit, "Edit", focus);
  edit->addSeparator();
  addCommands(*edit, "EditText", focus);
  if (plugins.pasteFrom) plugins.pasteFrom(*edit->addMenu("Paste From"), focus);
  if (plugins.copyAs) plugins.copyAs(*edit, focus);
  edit->addSeparator();
  QMenu* find = edit->addMenu("Find");
  // Edit's refresh already covers these items, since it goes by window and not by menu; this one
  // evaluates them anew when the submenu itself opens.
  connect(find, &QMenu::aboutToShow, this, [this, bar] { refreshWindow(bar->window()); });
  addCommands(*find, "Find", focus);
  if (plugins.findItems) plugins.findItems(*find, focus);
  addCommands(*edit, "EditMode", focus);
  if (plugins.insertVoiceNote) plugins.insertVoiceNote(*edit, focus);
  edit->addSeparator();
  addCommands(*edit, "EditSettings", focus);

  if (plugins.format) plugins.format(*menu("Format"), focus);

  QMenu* view = menu("View");
  addCommands(*view, "View", focus);
  view->addSeparator();
  // The info items end with a separator of their own.
  if (plugins.viewItems) plugins.viewItems(*view, focus);
  addCommands(*view, "ViewHistory", focus);
  view->addSeparator();
  addCommands(*view, "ViewWorkspace", focus);
  view->addSeparator();
  addCommands(*view, "ViewInbox", focus);
  view->addSeparator();
  addCommands(*view, "ViewZoom", focus);

  QMenu* note = menu("Note");
  if (plugins.noteActions) plugins.noteActions(*note, focus);
  if (plugins.tagItems) {
    note->addSeparator();
    plugins.tagItems(*note, focus);
  }
  if (plugins.privacy) {
    note->addSeparator();
    plugins.privacy(*note, focus);
  }
  // A Note menu with nothing of its own yet still has its place.
  if (note->isEmpty()) note->menuAction()->setEnabled(false);

  QMenu* window = menu("Window");
  addCommands(*window, "Window", focus);

  QMenu* help = menu("Help");
  if (plugins.about) {
    QAction* about = help->addAction("About " + QGuiApplication::applicationDisplayName());
    connect(about, &QAction::triggered, this, [this] {
      if (plugins.about) plugins.about();
    });
  }
  if (plugins.updates) plugins.updates(*help, focus);
  if (plugins.helpItems) {
    help->addSeparator();
    plugins.helpItems(*help, focus);
  }
  if (help->isEmpty()) help->menuAction()->setEnabled(false);
  // Runs after the menus are filled, so the items added by plugins are there too.
  MenuMnemonics::apply(*bar);
  // F10 opens the first menu, as it does in the desktop's own applications.
  if (parent != nullptr) {
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), parent);
    connect(f10, &QShortcut::activated, bar, [bar] {
      const QList<QAction*> menus = bar->actions();
      // Disabled menus are skipped, such as a Note menu left empty.
      const auto first = std::find_if(menus.begin(), menus.end(),
                                      [](QAction* a) { return a->isEnabled() && a->menu(); });
      if (first != menus.end()) bar->setActiveAction(*first);
    });
  }
  building_ = nullptr;
  return bar;
}

// Describes a window for the commands. For a covered window, or one without a usable state, only
// the window itself is filled in: Close Window still works, while commands that need a main or
// note window are disabled. The editor and undo manager are plain pointers owned by the window's
// state, so the result is for immediate use and must not be stored.
CommandFocus KivoNotesCommands::focusOf(QWidget* window) {
  CommandFocus focus;
  focus.window = window;
  if (auto* main = qobject_cast<MainWindowHost*>(window)) {
    if (main->mainWindow() == nullptr || main->gate()->isCovered()) return focus;
    const MainWindowFocusedValues values = main->mainWindow()->focusedValues();
    focus.mainWindow = values.mainWindow;
    focus.noteListFocused = values.noteListFocused;
    focus.windowCommandState = values.windowCommandState;
    focus.editorFocused = values.editorFocused;
    focus.editor = values.mainWindow->editor.get();
    focus.undoManager = values.mainWindow->undoManager().get();
  } else if (auto* note = qobject_cast<NoteWindowHost*>(window)) {
    NoteWindowState* state = note->state();
    // A closed note window can still exist as a widget, so its state is tested as well as the
    // cover.
    if (state == nullptr || state->isClosed() || note->gate()->isCovered()) return focus;
    focus.noteWindow = state;
    focus.windowCommandState = state->commandState();
    focus.editor = state->editor.get();
    focus.editorFocused = state->isEditorFocused();
    focus.undoManager = state->undoManager().get();
  }
  return focus;
}

}  // namespace kivo
