/*
 * Runs quick open and the template picker from command to result. A command finds the focused
 * window, show creates a model or brings the running panel back, and presentQuickOpen fixes the
 * origin, presents the panel and starts an index load. A choice comes back through the model's
 * onChoose to chooseQuickOpenResult, which checks that the origin's windows still live before
 * acting on them. Callbacks that can come late hold weak references to self_ and the model, so
 * they do nothing once either is gone.
 */
#include "appmodel/quick_open_commands.h"

#include <QApplication>
#include <algorithm>

#include "appmodel/app_model.h"
#include "appmodel/new_note_from_template.h"
#include "appmodel/window_activation.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "mainwindow/main_window_state.h"
#include "notewindow/window_states.h"
#include "quickopen/quick_open_texts.h"
#include "quickopen/template_title_prompt.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

}  // namespace

QuickOpenCommands::QuickOpenCommands(AppModel& app) : app_(app), templateRecents_(app.defaults()) {
  askForTemplateTitle = [](const std::string& name) { return askTemplateTitle(name); };
  // The default loader hands worker_ to the read and captures this, so the destructor has to wait
  // for the pool before the members go.
  loadIndex = [this](const std::optional<Workspace>& workspace,
                     std::optional<std::vector<TagNode>> tagTree,
                     std::function<void(std::optional<QuickOpen>, std::exception_ptr)> done) {
    QuickOpenModel::loadIndex(app_.environment(), worker_, app_.environment().clock().now(),
                              workspace, std::move(tagTree), std::move(done));
  };
  quickOpenAction_ = std::make_unique<QAction>(QuickOpenTexts::quickOpenCommand);
  quickOpenAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  // With this context the shortcut fires only in windows that hold the action, which is why
  // installShortcut has to add it to each one.
  quickOpenAction_->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(quickOpenAction_.get(), &QAction::triggered,
                   [this] { showQuickOpen(focusedMainWindow(), focusedNoteWindow()); });
  templateAction_ = std::make_unique<QAction>(QuickOpenTexts::newNoteFromTemplateCommand);
  QObject::connect(templateAction_.get(), &QAction::triggered,
                   [this] { showTemplatePicker(focusedMainWindow(), focusedNoteWindow()); });
  // The observer handles later changes of the lock; the direct call below sets the state the
  // actions start with.
  lockObservation_ = app_.environment().appLock().observe([this] { updateEnabled(); });
  updateEnabled();
}

QuickOpenCommands::~QuickOpenCommands() {
  // Dropped first, so that a load finishing from here on finds no commands to call back into.
  // Waiting for the pool next keeps worker_ and pool_ alive until the last read has ended.
  self_.reset();
  pool_.waitForDone();
  lockObservation_ = ObservationToken();
}

void QuickOpenCommands::updateEnabled() {
  const bool open = !app_.environment().appLock().isLocked();
  quickOpenAction_->setEnabled(open);
  templateAction_->setEnabled(open);
}

void QuickOpenCommands::installShortcut(QWidget* window) {
  if (window != nullptr && !window->actions().contains(quickOpenAction_.get()))
    window->addAction(quickOpenAction_.get());
}

// Matches only the active window itself. With a dialog, a panel or no window of this application
// active the result is null, and presentQuickOpen then falls back to the front main window.
MainWindowState* QuickOpenCommands::focusedMainWindow() const {
  const QWidget* active = QApplication::activeWindow();
  if (active == nullptr) return nullptr;
  for (MainWindowState* state : app_.liveMainWindows())
    if (state->window() == active) return state;
  return nullptr;
}

NoteWindowState* QuickOpenCommands::focusedNoteWindow() const {
  const QWidget* active = QApplication::activeWindow();
  if (active == nullptr) return nullptr;
  for (NoteWindowState* state : app_.liveNoteWindows())
    if (state->hostWindow() == active) return state;
  return nullptr;
}

void QuickOpenCommands::showQuickOpen(MainWindowState* main, NoteWindowState* note) {
  show(quickOpen_, main, note, /*picker=*/false);
}

void QuickOpenCommands::showTemplatePicker(MainWindowState* main, NoteWindowState* note) {
  show(templatePicker_, main, note, /*picker=*/true);
}

void QuickOpenCommands::show(QuickOpenController& controller, MainWindowState* main,
                             NoteWindowState* note, bool picker) {
  // Disabled actions stop the menu and the shortcut, but showQuickOpen and showTemplatePicker can
  // also be called directly.
  if (app_.environment().appLock().isLocked()) return;
  // A running session keeps its model and origin, so main and note are ignored here.
  if (controller.isShown()) {
    // The running session goes on with what was typed.
    controller.show();
    return;
  }
  // The times of recent template use are read afresh for each new picker; quick open passes none.
  std::optional<std::map<std::string, Timestamp>> recents;
  if (picker) recents = templateRecents_.load();
  presentQuickOpen(std::make_shared<QuickOpenModel>(std::nullopt, std::move(recents)), controller,
                   main, note);
}

void QuickOpenCommands::presentQuickOpen(std::shared_ptr<QuickOpenModel> model,
                                         QuickOpenController& controller, MainWindowState* main,
                                         NoteWindowState* note) {
  // One origin pointer is set at most: the main window wins over the note window, and with neither
  // given the front main window is taken. Both stay null when there is no main window at all.
  QuickOpenOrigin origin;
  if (main != nullptr) {
    origin.mainWindow = main;
  } else if (note != nullptr) {
    origin.noteWindow = note;
  } else {
    origin.mainWindow = app_.frontMainWindow();
  }
  // The model can outlive the commands, so its callback must not hold a plain this. The origin is
  // copied in, which keeps the choice tied to the window the panel opened from, whatever has the
  // focus by then.
  const std::weak_ptr<QuickOpenCommands*> weak = self_;
  model->onChoose = [weak, origin](const QuickOpenResult& result, bool newWindow) {
    if (auto self = weak.lock()) (*self)->chooseQuickOpenResult(result, newWindow, origin);
  };
  // Read before the panel is presented, since the panel may become the active window itself. If
  // the application has no active window, the origin's window stands in.
  QWidget* previous = QApplication::activeWindow();
  if (previous == nullptr && origin.mainWindow != nullptr) previous = origin.mainWindow->window();
  if (previous == nullptr && origin.noteWindow != nullptr)
    previous = origin.noteWindow->hostWindow();
  controller.present(model, previous);
  // Ctrl+O over the panel itself brings it back as over any window.
  installShortcut(controller.panel());

  // Worked out once for the whole showing, so every later load reads the same workspace even if
  // the window switches to another.
  const std::optional<Workspace> workspace = quickOpenWorkspace(origin);
  const std::weak_ptr<QuickOpenModel> weakModel = model;
  // Numbers the loads of this panel, so that an older index never replaces a newer one.
  struct Loads {
    int started = 0;
    int installed = 0;
  };
  const auto loads = std::make_shared<Loads>();
  const auto load = [this, weak, weakModel, loads, workspace,
                     &controller](std::optional<std::vector<TagNode>> tagTree) {
    // If load 1 is still reading when a new tag tree starts load 2, and load 2 finishes first,
    // installed becomes 2. The late load 1 then fails the test 1 > 2 and its index is dropped.
    const int number = ++loads->started;
    ++indexLoadsStarted_;
    loadIndex(workspace, std::move(tagTree),
              [weak, weakModel, loads, number, &controller](std::optional<QuickOpen> index,
                                                            std::exception_ptr error) {
                // A model whose panel closed meanwhile is gone: its index is dropped.
                const auto model = weakModel.lock();
                // An index counts as success even when its model is gone or a newer one is in
                // place; the return keeps such a load out of the error handling below.
                if (index) {
                  if (model && number > loads->installed) {
                    loads->installed = number;
                    model->install(std::move(*index));
                  }
                  return;
                }
                // This text stays when the load gave neither an index nor an exception, or threw
                // something that is not a std::exception.
                std::string reason = "unknown error";
                try {
                  if (error) std::rethrow_exception(error);
                } catch (const std::exception& caught) {
                  reason = caught.what();
                } catch (...) {
                }
                appLog().error("quick open could not read the library: " + reason);
                auto self = weak.lock();
                // The order matters: controller is a reference that may belong to the commands, so
                // self is tested before it is touched. A failed load of an earlier session must
                // not close the panel of a newer one, hence the comparison of models.
                if (!self || !model || controller.model() != model || !controller.isShown()) return;
                // A panel that offers an index already keeps it.
                if (!model->isLoading()) return;
                controller.close(true);
                if ((*self)->app_.beep) (*self)->app_.beep();
              });
  };
  // The window's sidebar has read the tag tree of the same workspace already. It may not yet
  // hold what was just written (the text flushed as the index loads, another window's change):
  // while the panel is open, each tree the sidebar reads afterwards is offered in its place.
  std::optional<std::vector<TagNode>> tagTree;
  // Ends the observation of the previous showing before a new one may replace it.
  sidebarTreeObservation_ = {};
  if (MainWindowState* window = quickOpenWindow(origin)) {
    // The tree is copied, because the load goes on after this call while the library model may
    // replace its own tree.
    if (const std::vector<TagNode>* tree = window->model().tagTreeOf(workspace)) tagTree = *tree;
    if (&controller == &quickOpen_)
      sidebarTreeObservation_ =
          window->model().observe([library = &window->model(), weakModel, workspace, load,
                                   &controller](LibraryModel::Property property) {
            if (property != LibraryModel::Property::tagTree) return;
            const auto model = weakModel.lock();
            // The observation can outlast its session. Once the panel shows another model or none,
            // a new tree must not start a load for the old one.
            if (!model || controller.model() != model) return;
            if (const std::vector<TagNode>* tree = library->tagTreeOf(workspace)) load(*tree);
          });
  }
  // The first load always starts, with or without a tree; an empty optional tells the loader that
  // no window holds one.
  load(std::move(tagTree));
}

// The pointers in an origin may dangle by the time of a choice, so they are only compared by
// address with the live windows and never followed here.
QuickOpenOrigin QuickOpenCommands::live(const QuickOpenOrigin& origin) const {
  QuickOpenOrigin result;
  const auto mains = app_.liveMainWindows();
  if (origin.mainWindow != nullptr &&
      std::find(mains.begin(), mains.end(), origin.mainWindow) != mains.end())
    result.mainWindow = origin.mainWindow;
  const auto notes = app_.liveNoteWindows();
  if (origin.noteWindow != nullptr &&
      std::find(notes.begin(), notes.end(), origin.noteWindow) != notes.end())
    result.noteWindow = origin.noteWindow;
  return result;
}

MainWindowState* QuickOpenCommands::quickOpenWindow(const QuickOpenOrigin& origin) const {
  const QuickOpenOrigin current = live(origin);
  if (current.mainWindow != nullptr) return current.mainWindow;
  // A note window has no sidebar workspace of its own to offer, so the front main window stands
  // in. An origin whose windows have all closed gives none, and quickOpenWorkspace is then empty.
  if (current.noteWindow != nullptr) return app_.frontMainWindow();
  return nullptr;
}

std::optional<Workspace> QuickOpenCommands::quickOpenWorkspace(
    const QuickOpenOrigin& origin) const {
  if (MainWindowState* window = quickOpenWindow(origin)) return window->model().workspace();
  return std::nullopt;
}

// Unlike quickOpenWindow, this falls back to the front main window even when the origin has no
// live window, and brings it forward, as the user was not working in it. A live origin window is
// returned as it is. Null means that there is no main window, and the callers request one.
MainWindowState* QuickOpenCommands::mainWindowForChoice(const QuickOpenOrigin& origin) {
  const QuickOpenOrigin current = live(origin);
  if (current.mainWindow != nullptr) return current.mainWindow;
  MainWindowState* front = app_.frontMainWindow();
  if (front == nullptr) return nullptr;
  // A state can exist without a widget; then a window is requested, while the state is still
  // returned so that the choice can be applied to it.
  if (QWidget* window = front->window()) {
    bringToFront(window);
    if (app_.activate) app_.activate();
  } else {
    app_.requestWindow(WindowRequest::main());
  }
  return front;
}

void QuickOpenCommands::chooseQuickOpenResult(const QuickOpenResult& result, bool newWindow,
                                              const QuickOpenOrigin& chosenFrom) {
  // Checked again at the moment of choice. If the panel was opened from a main window that has
  // closed since, the origin counts as none and a chosen note opens in its own window.
  const QuickOpenOrigin origin = live(chosenFrom);
  const QuickOpenTarget& target = result.target;
  switch (target.kind) {
    case QuickOpenTarget::Kind::note: {
      if (origin.isNone() || newWindow) {
        app_.openNoteWindow(target.text);
      } else if (origin.noteWindow != nullptr) {
        origin.noteWindow->showNote(target.text);
      } else {
        MainWindowState& window = *origin.mainWindow;
        window.model().revealNote(target.text);
        // Revealing may not end on the chosen note, so the editor takes the focus only when that
        // note is really the focused one.
        if (window.model().focusedNoteID() == target.text && window.editor)
          window.editor->focusEditor();
      }
      return;
    }
    case QuickOpenTarget::Kind::scope: {
      MainWindowState* window = mainWindowForChoice(origin);
      if (window == nullptr) {
        app_.requestWindow(WindowRequest::main());
        return;
      }
      // When the sidebar cannot select the tag, the scope is opened directly instead.
      if (target.scope.kind == SidebarScope::Kind::tag && window->selectTag(target.scope.tagPath))
        return;
      window->model().openScope(target.scope);
      return;
    }
    case QuickOpenTarget::Kind::search: {
      MainWindowState* window = mainWindowForChoice(origin);
      if (window == nullptr) {
        app_.requestWindow(WindowRequest::main());
        return;
      }
      window->model().openScope(SidebarScope::notes());
      window->model().search().setQuery(target.text);
      window->focusSearch();
      return;
    }
    case QuickOpenTarget::Kind::template_: {
      // The scope's tags are read before the note is made, so a failure here leaves no untagged
      // note behind. Without a main window as origin the list stays empty.
      std::vector<std::string> tags;
      if (origin.mainWindow != nullptr) {
        try {
          tags = origin.mainWindow->model().tagsOfScope();
        } catch (const std::exception& error) {
          appLog().error("could not tag a note from template " + target.text + ": " + error.what());
          if (app_.beep) app_.beep();
          return;
        }
      }
      const TemplateOutcome outcome = startNoteFromTemplate(
          app_, target.text, quickOpenWorkspace(origin), tags, app_.environment().clock().now());
      switch (outcome.kind) {
        // Cancelling is the user's own decision and stays silent; the two failures beep.
        case TemplateOutcome::Kind::cancelled:
          return;
        case TemplateOutcome::Kind::unavailable:
        case TemplateOutcome::Kind::failed:
          if (app_.beep) app_.beep();
          return;
        case TemplateOutcome::Kind::created:
          break;
      }
      // openNoteWindow takes an int caret, so the position is converted for it; the main window
      // gets the outcome's own value below.
      const std::optional<int> caret =
          outcome.caret ? std::optional<int>(static_cast<int>(*outcome.caret)) : std::nullopt;
      if (origin.isNone() || newWindow) {
        app_.openNoteWindow(outcome.noteId, std::nullopt, caret);
      } else if (origin.noteWindow != nullptr) {
        origin.noteWindow->showNote(outcome.noteId);
      } else {
        MainWindowState& window = *origin.mainWindow;
        window.model().revealNewNote(outcome.noteId, outcome.caret);
        window.loadFocusedNote();
        if (window.editor) window.editor->focusEditor();
      }
      return;
    }
  }
}

void QuickOpenCommands::closeForLock() {
  quickOpen_.close(false);
  templatePicker_.close(false);
}

}  // namespace kivo
