#pragma once

#include <QMenu>

#include "menus/kivo_notes_commands.h"

namespace kivo {

// File ▸ "Export Notes…": the focused main window's selection, or its tag when the sidebar
// has the focus. Disabled without a target or while the window is busy.
void addExportCommands(QMenu& menu, const CommandPlugins::Focus& focus);

inline constexpr const char* exportNotesTitle = "Export Notes…";

}  // namespace kivo
