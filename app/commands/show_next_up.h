#pragma once

namespace kivo {

class AppModel;
class MainWindowState;
class NextUpModel;

// The Next Up model of a main window; none before its toolbar is built.
NextUpModel* nextUpModel(MainWindowState& state);

// Brings the card up in `state`, else in the front main window, else in the next main window
// made (queued with the model's other waiting window work, one window asked for). Nothing while
// the application is locked.
void showNextUp(AppModel& app, MainWindowState* state);

}  // namespace kivo
