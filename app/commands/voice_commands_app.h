#pragma once

#include <QMenu>

#include "menus/kivo_notes_commands.h"

namespace kivo {

class AppModel;

// File ▸ "Capture Voice Note": a voice note into a new note; no shortcut. Disabled without the
// application model, while the application is locked and while a voice note is made.
struct CaptureVoiceNoteButton {
  static constexpr const char* title = "Capture Voice Note";
  static bool isEnabled(AppModel* app);
  static void add(QMenu& menu, AppModel* app);
};

// Edit ▸ "Insert Voice Note": a voice note at the caret of the focused editor; no shortcut.
// Enabled only with the application model, unlocked, an enabled focused editor, no voice note
// being made and insert mode on.
struct InsertVoiceNoteButton {
  static constexpr const char* title = "Insert Voice Note";
  static bool isEnabled(AppModel* app, bool editorEnabled);
  // Whether the focused editor takes text, from its menu state.
  static bool editorEnabled(const CommandFocus& focus);
  static void add(QMenu& menu, AppModel* app, const CommandPlugins::Focus& focus);
};

// Puts both items in their places of the menu bar.
void installVoiceMenuItems(CommandPlugins& plugins, AppModel* app);

}  // namespace kivo
