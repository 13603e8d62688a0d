#include <QWidget>

#include "appmodel/app_model.h"
#include "appmodel/window_activation.h"
#include "captureui/capture_from_anywhere.h"
#include "mainwindow/main_window_state.h"
#include "notewindow/window_states.h"

namespace kivo {

CaptureApp CaptureApp::of(AppModel& app) {
  CaptureApp capture;
  capture.isLocked = [&app] { return app.environment().appLock().isLocked(); };
  capture.bringMainWindowForward = [&app] {
    MainWindowState* front = app.frontMainWindow();
    QWidget* window = front != nullptr ? front->window() : nullptr;
    if (window != nullptr) {
      bringToFront(window);
    } else {
      app.requestWindow(WindowRequest::main());
    }
  };
  capture.captureThought = [&app] { return app.captureThought(); };
  capture.isCapture = [&app](const std::string& noteId) {
    return app.environment().isCapture(noteId);
  };
  capture.bringNoteWindowForward = [&app](const std::string& noteId) {
    for (NoteWindowState* state : app.liveNoteWindows())
      if (state->noteId() == noteId) bringToFront(state->hostWindow());
  };
  return capture;
}

}  // namespace kivo
