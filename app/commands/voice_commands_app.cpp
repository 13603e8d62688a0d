/*
 * Builds the two voice note menu items and hands their builders to the menu bar's plugin slots.
 * Each item's enabling is a predicate, run once when the item is made and again whenever its menu
 * is about to show. The insert item gets the focus as a callable and asks it anew each time, since
 * the editor and window in front can change after the menu is built.
 */
#include "commands/voice_commands_app.h"

#include <QAction>

#include "appmodel/app_model.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "voice/voice_capture.h"

namespace kivo {

namespace {

// Evaluated afresh whenever the menu opens; the model checks once more when it starts.
void bindEnabled(QMenu& menu, QAction* action, std::function<bool()> enabled) {
  const auto update = [action, enabled = std::move(enabled)] { action->setEnabled(enabled()); };
  // With the action as context, the connection ends when the action is destroyed, even if the menu
  // lives on.
  QObject::connect(&menu, &QMenu::aboutToShow, action, update);
  update();
}

}  // namespace

bool CaptureVoiceNoteButton::isEnabled(AppModel* app) {
  return app != nullptr && !app->environment().appLock().isLocked() && !app->isMakingVoiceNote();
}

void CaptureVoiceNoteButton::add(QMenu& menu, AppModel* app) {
  QAction* action = menu.addAction(QString::fromUtf8(title));
  action->setObjectName("captureVoiceNote");
  bindEnabled(menu, action, [app] { return isEnabled(app); });
  QObject::connect(action, &QAction::triggered, action, [app] {
    if (app != nullptr) app->makeVoiceNote();
  });
}

bool InsertVoiceNoteButton::isEnabled(AppModel* app, bool editorEnabled) {
  // The null test stands first because the tests after it call into the model.
  return app != nullptr && !app->environment().appLock().isLocked() && editorEnabled &&
         !app->isMakingVoiceNote() && VoiceCapture::insertModeAvailable();
}

bool InsertVoiceNoteButton::editorEnabled(const CommandFocus& focus) {
  return focus.editor != nullptr &&
         focus.editor->menuState(focus.editorFocused, /*canFind=*/false).enabled;
}

void InsertVoiceNoteButton::add(QMenu& menu, AppModel* app, const CommandPlugins::Focus& focus) {
  QAction* action = menu.addAction(QString::fromUtf8(title));
  action->setObjectName("insertVoiceNote");
  bindEnabled(menu, action, [app, focus] { return isEnabled(app, editorEnabled(focus())); });
  QObject::connect(action, &QAction::triggered, action, [app, focus] {
    const CommandFocus now = focus();
    // The item's enabling dates from the last opening of the menu, so it is tested again here. One
    // reading of the focus serves both the test and the insertion, so both concern the same
    // windows.
    if (app != nullptr && isEnabled(app, editorEnabled(now)))
      app->insertVoiceNote(now.mainWindow, now.noteWindow);
  });
}

void installVoiceMenuItems(CommandPlugins& plugins, AppModel* app) {
  plugins.captureItems = [app](QMenu& menu, const CommandPlugins::Focus&) {
    CaptureVoiceNoteButton::add(menu, app);
  };
  plugins.insertVoiceNote = [app](QMenu& menu, const CommandPlugins::Focus& focus) {
    InsertVoiceNoteButton::add(menu, app, focus);
  };
}

}  // namespace kivo
