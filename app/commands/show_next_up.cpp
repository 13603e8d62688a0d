/*
 * Finds the Next Up model through the toolbar button of a main window and has it present its card
 * once the window is shown and raised. A given state is used directly; otherwise the application
 * model supplies a window. When no button is found, one more try follows on the next turn of the
 * event loop.
 */
#include "commands/show_next_up.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "appmodel/app_model.h"
#include "mainwindow/main_window_state.h"
#include "nextup/next_up_panel.h"

namespace kivo {

NextUpModel* nextUpModel(MainWindowState& state) {
  QWidget* window = state.window();
  if (window == nullptr) return nullptr;
  auto* button = window->findChild<NextUpToolbarButton*>();
  return button != nullptr ? &button->model() : nullptr;
}

namespace {

void bringForwardAndPresent(MainWindowState& state) {
  if (QWidget* window = state.window()) {
    window->show();
    window->raise();
    window->activateWindow();
  }
  if (NextUpModel* model = nextUpModel(state)) {
    model->present();
    return;
  }
  // A window made for this request builds its toolbar after its state registers.
  QTimer::singleShot(0, [weak = QPointer<QWidget>(state.window()), statePointer = &state] {
    // A window that was null or has since been destroyed ends the request before the raw state
    // pointer is read.
    if (!weak) return;
    if (NextUpModel* model = nextUpModel(*statePointer)) model->present();
  });
}

}  // namespace

void showNextUp(AppModel& app, MainWindowState* state) {
  if (app.environment().appLock().isLocked()) return;
  if (state != nullptr) {
    bringForwardAndPresent(*state);
    return;
  }
  app.withMainWindow([](MainWindowState& front) { bringForwardAndPresent(front); });
}

}  // namespace kivo
