/*
 * Finds the note that "Print…" applies to and sends it to the shared renderer. The menu item uses
 * target() to set its enabled state and again when pressed, then print() queues the work on the
 * model's thread. runPrint saves open edits, reads the note, builds a render request and starts
 * the renderer, with a callback that withdraws consent if the application lock has intervened.
 * Errors from both the preparation and the rendering end in fail(), which logs them and shows an
 * alert, except for cancellations, which stay silent.
 */
#include "commands/print_commands.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMessageBox>
#include <QPointer>
#include <exception>
#include <memory>

#include "appmodel/app_model.h"
#include "common/modal_open.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "export/render_request_builder.h"
#include "exporting/export_renderer.h"
#include "foundation/log.h"
#include "notewindow/window_states.h"
#include "rendering/shared_renderer.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

void beep(AppModel& app) {
  if (app.beep) {
    app.beep();
  } else {
    QApplication::beep();
  }
}

// A note that cannot be read counts as locked: nothing is printed that we could not check.
bool storedNoteIsLocked(AppEnvironment& environment, const std::string& noteId) {
  // A note missing from the store gives true as well, so callers need no separate test for it.
  try {
    const auto note = environment.store().note(noteId);
    return !note || note->isLocked;
  } catch (const std::exception&) {
    return true;
  }
}

// A focused editor with a session decides alone. With locked note A in the editor and unlocked
// note B selected in the list, the result is none, not B.
std::optional<std::string> mainWindowTarget(MainWindowState& window) {
  const LibraryModel& model = window.model();
  const auto& editor = window.editor;
  if (window.bridge().isEditorFocused() && editor && editor->session()) {
    const std::string noteId = editor->session()->noteId();
    bool locked = false;
    bool listed = false;
    for (const auto& item : model.items()) {
      if (item.id != noteId) continue;
      listed = true;
      locked = item.isLocked;
      break;
    }
    // The list already knows the lock state of its items, which saves a store read. A note open in
    // the editor but absent from the list has to be looked up.
    if (!listed) locked = storedNoteIsLocked(window.environment(), noteId);
    if (locked) return std::nullopt;
    return noteId;
  }
  // Otherwise exactly one listed, selected note; the list is only walked when no editor decides.
  std::vector<PrintTarget::Note> selected;
  // Selected ids that are not listed are passed over: with A and C selected and only A listed, A
  // is the target. The second match ends the walk, so a long list is not read to its end for
  // nothing.
  for (const auto& item : model.items()) {
    if (!model.selectedNoteIDs().count(item.id)) continue;
    selected.push_back({item.id, item.isLocked});
    if (selected.size() > 1) return std::nullopt;
  }
  if (selected.size() != 1 || selected.front().isLocked) return std::nullopt;
  return selected.front().id;
}

void showFailure(QWidget* window, const std::string& description) {
  // The window can have closed while the note was rendering; the failure is then only in the log,
  // which fail() writes first.
  if (window == nullptr) return;
  auto* alert = new QMessageBox(window);
  alert->setObjectName(QStringLiteral("printFailedAlert"));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  alert->setIcon(QMessageBox::Warning);
  alert->setText(QString::fromUtf8(printFailedTitle));
  alert->setInformativeText(QString::fromStdString(description));
  alert->setStandardButtons(QMessageBox::Ok);
  openModal(*alert);
}

// Rethrows the stored error to sort it by type. RenderError comes before std::exception so that
// its kind can be read; kinds other than cancelled are reported with their own text. Something
// thrown that is no std::exception keeps "unknown error".
void fail(std::exception_ptr error, QWidget* window) {
  std::string description = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const RenderError& e) {
    // Locked in the meantime, or given up: no output, and nothing to tell.
    if (e.kind() == RenderError::Kind::cancelled) return;
    description = e.what();
  } catch (const Cancelled&) {
    return;
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
  }
  appLog().error("print failed: " + description);
  showFailure(window, description);
}

void runPrint(const std::string& noteId, AppModel& app, QPointer<QWidget> window) {
  if (window.isNull()) return beep(app);
  AppEnvironment& environment = app.environment();
  AppLock& lock = environment.appLock();
  // Read before the note is touched, so that proceed has a starting value to compare with.
  const auto generation = lock.generation();
  if (lock.isLocked()) return;

  RenderRequest request;
  try {
    // The stored text must hold every edit before it is read.
    if (const auto session = environment.existingSession(noteId))
      if (!environment.flushSession(session)) throw Error("the open note could not be saved");
    // The lock state is read again from the store because the call was queued: the note can have
    // been locked or removed since target() chose it.
    const std::optional<Note> note = environment.store().note(noteId);
    if (!note || note->isLocked) return beep(app);
    const ExportLook look = environment.appearance().exportLook(std::nullopt);
    // Printed as stored, tags included.
    request = RenderRequestBuilder{environment.store(), environment.paths()}.request(
        *note, RenderMode::document, look.theme, look.appearance, look.typography,
        AttachmentSources::assetURLs(), WikiLinkTargets::sameNote(), true);
  } catch (...) {
    // A failed flush, read or request build leaves here, so the renderer is not started with an
    // incomplete request.
    return fail(std::current_exception(), window.data());
  }

  QPointer<AppModel> owner(&app);
  // Comparing the generation as well as the lock catches a lock that came and went. If the
  // generation was 4 at the start and is 5 now, printing stops even though the application is
  // unlocked again.
  auto proceed = [owner, generation] {
    if (owner.isNull()) return false;
    const AppLock& lock = owner->environment().appLock();
    return !lock.isLocked() && lock.generation() == generation;
  };
  sharedNoteRenderer(environment)
      .print(request, window.data(), std::move(proceed), std::make_shared<RenderTask>(),
             [window](NoteRenderer::Outcome<bool> outcome) {
               // A dismissed dialog or a failed job in the print system ends quietly.
               if (const auto* error = std::get_if<std::exception_ptr>(&outcome))
                 fail(*error, window.data());
             });
}

}  // namespace

// The focused main window takes precedence: when it has nothing to print, the answer is none and a
// note window is not tried.
std::optional<std::string> PrintCommands::target(AppModel* app, const CommandFocus& focus) {
  if (app == nullptr) return std::nullopt;
  if (focus.mainWindow != nullptr) return mainWindowTarget(*focus.mainWindow);
  if (NoteWindowState* window = focus.noteWindow) {
    if (!window->noteExists()) return std::nullopt;
    if (storedNoteIsLocked(window->environment(), window->noteId())) return std::nullopt;
    return window->noteId();
  }
  return std::nullopt;
}

// Each missing widget falls through to the next choice: the main window's host, the window around
// its editor's anchor, the note window's host, and last the active window, which can be null.
QWidget* PrintCommands::window(const CommandFocus& focus) {
  if (focus.mainWindow != nullptr) {
    if (QWidget* host = focus.mainWindow->hostWindow()) return host;
    if (QWidget* anchor = focus.mainWindow->bridge().anchor()) return anchor->window();
  }
  if (focus.noteWindow != nullptr)
    if (QWidget* host = focus.noteWindow->hostWindow()) return host;
  return QApplication::activeWindow();
}

// Queued so that the menu handler returns before any saving or reading starts. The id is copied
// because the caller's string can be gone by then, and both pointers are guarded because the model
// or the window can be.
void PrintCommands::print(const std::string& noteId, AppModel& app, QWidget* window) {
  QPointer<AppModel> owner(&app);
  QPointer<QWidget> shown(window);
  QMetaObject::invokeMethod(
      &app,
      [owner, noteId, shown] {
        if (owner) runPrint(noteId, *owner, shown);
      },
      Qt::QueuedConnection);
}

void PrintCommands::add(QMenu& menu, const CommandPlugins::Focus& focus, AppModel* app) {
  auto* action = menu.addAction(QString::fromUtf8(printTitle));
  action->setObjectName(QStringLiteral("printNote"));
  action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
  QPointer<AppModel> owner(app);
  const auto update = [action, focus, owner] {
    action->setEnabled(target(owner.data(), focus()).has_value());
  };
  QObject::connect(&menu, &QMenu::aboutToShow, action, update);
  // A closed menu leaves the shortcut free to act; the press checks the target itself.
  QObject::connect(&menu, &QMenu::aboutToHide, action, [action] { action->setEnabled(true); });
  update();
  QObject::connect(action, &QAction::triggered, action, [focus, owner] {
    if (owner.isNull()) return;
    // One reading of the focus serves both the note and its window, so the dialog cannot land on a
    // window focused a moment later.
    const CommandFocus current = focus();
    const auto noteId = target(owner.data(), current);
    if (!noteId) return;
    print(*noteId, *owner, window(current));
  });
}

CommandPlugins::Filler PrintCommands::adding(CommandPlugins::Filler filler, AppModel* app) {
  // `app` is held as a plain pointer until add() guards it, so it must be null or still alive when
  // the menu is filled. An empty filler is allowed.
  return [filler = std::move(filler), app](QMenu& menu, const CommandPlugins::Focus& focus) {
    if (filler) filler(menu, focus);
    add(menu, focus, app);
  };
}

}  // namespace kivo
