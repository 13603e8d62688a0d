/*
 * Connects reminders to the application in both directions. Notification responses go to the
 * reminder service, which opens notes through openNoteFromReminder; the editor's menu and the
 * reminder menu command work out a note and a caret and meet in showReminderSheet. The sheet's
 * answer goes to setReminder, which passes it to the service and reports a failure or switched-off
 * notifications. The stored callbacks reach the model through a guarded pointer, because they can
 * be called after it is gone.
 */
#include "commands/reminder_commands.h"

#include <QPointer>
#include <QWidget>

#include "appmodel/app_model.h"
#include "common/modal_open.h"
#include "common/qt_application_activation.h"
#include "editorhost/editor_context_menu.h"
#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "focus/focus_card.h"
#include "foundation/log.h"
#include "mainwindow/main_window_state.h"
#include "reminderui/live_notification_center.h"
#include "reminderui/reminder_sheet.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// There is no fallback sound here: without the hook the call is silent.
void beep(AppModel& app) {
  if (app.beep) app.beep();
}

// A failed read looks the same to the caller as a note that does not exist.
std::optional<Note> readNote(AppModel& app, const std::string& noteId) {
  try {
    return app.environment().store().note(noteId);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void installReminderResponses(LiveNotificationCenter& center, AppModel& app,
                              const ApplicationActivation& activation) {
  QPointer<AppModel> model(&app);
  // Held by reference, so the activation object must outlive this callback. The other two
  // callbacks guard the model instead and do nothing for one that is gone.
  center.delegate.isApplicationActive = [&activation] { return activation.isActive(); };
  center.delegate.willPresent = [model](const std::string& identifier) {
    return model && model->environment().reminders().shouldPresent(identifier);
  };
  center.delegate.response = [model](const std::string& action, const std::string& identifier) {
    if (model) model->environment().reminders().handleResponse(action, identifier);
  };
}

bool openNoteFromReminder(AppModel& app, const std::string& noteId,
                          std::optional<std::int64_t> caret) {
  OpenNoteRequest request;
  request.noteId = noteId;
  // A selection with equal ends is a bare caret: 12 becomes {12, 12}. Without a caret the request
  // carries no selection.
  if (caret) request.selection = SelectionRange{*caret, *caret};
  return app.openNote && app.openNote(request);
}

void installReminderCommands(AppModel& app) {
  QPointer<AppModel> model(&app);
  app.environment().reminders().openNote = [model](const std::string& noteId,
                                                   std::optional<std::int64_t> caret) {
    return model && openNoteFromReminder(*model, noteId, caret);
  };
  editorReminderHandler() = [model](QtEditorBridgeController& editor, ReminderKind kind) {
    if (!model) return;
    const auto session = editor.session();
    if (!session) return beep(*model);
    // Selections are kept by note id, so a caret from another note is not picked up. A note
    // without an entry uses position 0.
    std::int64_t caret = 0;
    const auto& selections = editor.lastSelection();
    if (const auto found = selections.find(session->noteId()); found != selections.end()) {
      caret = found->second.head;
    }
    QWidget* view = editor.webView();
    showReminderSheet(*model, view ? view->window() : nullptr, session->noteId(), caret,
                      kind == ReminderKind::note);
  };
}

std::function<void(MainWindowState*, bool atCaret)> reminderMenuCommand(AppModel& app) {
  QPointer<AppModel> model(&app);
  return [model](MainWindowState* window, bool atCaret) {
    if (!model) return;
    const auto front = model->frontEditor ? model->frontEditor() : std::nullopt;
    if (!front || !front->session) return beep(*model);
    // With the caret at 42, atCaret gives 42 and a line reminder; without atCaret it gives 0 and a
    // reminder for the whole note. An editor that reports no selection gives 0 but still asks for
    // a line.
    const std::int64_t caret = atCaret && front->selection ? front->selection->head : 0;
    QWidget* parent = window ? window->window() : nullptr;
    showReminderSheet(*model, parent, front->session->noteId(), caret, !atCaret);
  };
}

// Returns null after a beep when no target can be made. Otherwise the sheet deletes itself on
// closing, so a caller that keeps the pointer has to guard it.
ReminderSheet* showReminderSheet(AppModel& app, QWidget* parent, const std::string& noteId,
                                 std::int64_t caret, bool wholeNote) {
  AppEnvironment& environment = app.environment();
  // The anchor is made from the text the user sees, so what the editor holds is saved first.
  if (const auto session = environment.existingSession(noteId)) environment.flushSession(session);
  // This read must follow the flush: the caret refers to the text in the editor, and an older
  // stored text could put it on another line.
  const auto note = readNote(app, noteId);
  const auto target = ReminderTarget::make(note, caret, wholeNote);
  if (!target) {
    beep(app);
    return nullptr;
  }
  std::optional<std::string> preview;
  // Only a target with an anchor gets a preview; one for the whole note, or a line whose text is
  // not found, leaves it empty.
  if (const LineAnchor* anchor = target->anchor()) {
    if (const auto text = LineAnchor::lineText(anchor->line, note->text)) {
      preview = FocusCard::lineLabel(*text);
    }
  }
  QPointer<AppModel> owner(&app);
  // A sheet without a window can outlive the application's model and the clock it was given:
  // the time is read through the model while it lives, and stands still after.
  auto model = std::make_unique<ReminderSheetModel>(*target, preview,
                                                    [owner, last = environment.now()]() mutable {
                                                      // Each reading is stored as the fallback for the
                                                      // next, which is why the lambda is mutable.
                                                      if (owner) last = owner->environment().now();
                                                      return last;
                                                    });
  QPointer<QWidget> parentWindow(parent);
  auto* sheet = new ReminderSheet(
      std::move(model),
      [owner, parentWindow](const std::optional<ReminderChoice>& choice) {
        // A sheet closed without a choice sets nothing, and neither does one that has outlived the
        // model.
        if (owner && choice) setReminder(*owner, *choice, parentWindow.data());
      },
      parent);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  // Nothing is left to remind through once the model goes.
  QObject::connect(&app, &QObject::destroyed, sheet, [sheet] { sheet->close(); });
  openModal(*sheet);
  return sheet;
}

// The anchor is copied into the call because the pointer leads into `choice`, which belongs to the
// caller. The reply captures only guarded pointers, so it may arrive after the model or the window
// has gone.
void setReminder(AppModel& app, const ReminderChoice& choice, QWidget* parent) {
  QPointer<AppModel> owner(&app);
  QPointer<QWidget> window(parent);
  const LineAnchor* anchor = choice.target.anchor();
  app.environment().reminders().setReminder(
      choice.target.noteId(), anchor ? std::optional<LineAnchor>(*anchor) : std::nullopt,
      choice.fireAt,
      [owner, window](NotificationScheduler::Outcome outcome, std::exception_ptr failure) {
        if (!owner) return;
        // A failure is handled before the outcome is looked at: it is logged, answered with a
        // beep, and the notifications alert is not shown.
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& error) {
            appLog().error(std::string("could not set a reminder: ") + error.what());
          }
          return beep(*owner);
        }
        // The one outcome that needs the user's attention; any other ends without a message.
        if (outcome == NotificationScheduler::Outcome::notificationsOff) {
          showNotificationsOffAlert(window.data());
        }
      });
}

}  // namespace kivo
