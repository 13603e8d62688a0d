#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/note.h"
#include "reminderui/reminder_sheet_model.h"

class QWidget;

namespace kivo {

class AppModel;
class ApplicationActivation;
class LiveNotificationCenter;
class MainWindowState;
class QtEditorBridgeController;
class ReminderSheet;

// Routes the desktop's notification events to the scheduler and lets a clicked reminder open
// its note at the line.
void installReminderResponses(LiveNotificationCenter& center, AppModel& app,
                              const ApplicationActivation& activation);
// The scheduler's opener: the note in a window, the caret at the given UTF-16 offset.
bool openNoteFromReminder(AppModel& app, const std::string& noteId,
                          std::optional<std::int64_t> caret);
// Installs the editor's "Remind Me About This Line…" handler and the scheduler's opener.
void installReminderCommands(AppModel& app);
// The Note menu's "Remind Me…".
std::function<void(MainWindowState*, bool atCaret)> reminderMenuCommand(AppModel& app);

// Flushes what the editor holds, then opens the sheet for the note at the caret; beeps when
// there is no note. Returns the sheet shown.
ReminderSheet* showReminderSheet(AppModel& app, QWidget* parent, const std::string& noteId,
                                 std::int64_t caret, bool wholeNote);
// Hands a choice to the scheduler and tells the user when notifications are off.
void setReminder(AppModel& app, const ReminderChoice& choice, QWidget* parent);

}  // namespace kivo
