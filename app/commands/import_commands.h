#pragma once

#include <QMenu>

#include "importui/import_panel.h"
#include "menus/kivo_notes_commands.h"

namespace kivo {

class MainWindowState;

namespace importCommandText {
inline constexpr const char* importNotes = "Import Notes…";
inline constexpr const char* importFrom = "Import From";
inline constexpr const char* bear = "Bear…";
inline constexpr const char* appleNotes = "Apple Notes…";
inline constexpr const char* appleNotesExport = "Apple Notes Export…";
inline constexpr const char* evernote = "Evernote…";
inline constexpr const char* notion = "Notion…";
inline constexpr const char* pullFromBear = "Pull from Bear";
}  // namespace importCommandText

// The import items of the focused main window.
struct ImportCommands {
  MainWindowState* window = nullptr;

  // No window, a run of its own, a library-wide operation, or the application locked.
  bool isDisabled() const;
  // The live sources work only where their programs are: Apple Notes through its scripting
  // tool, Bear through its command-line tool at the configured path (the default one without a
  // window).
  static bool appleNotesIsAvailable();
  bool bearIsAvailable() const;
  // The panel for `source`; what is chosen opens the window's file import sheet.
  void choose(ImportPanel::Source source) const;
};

// File: "Import Notes…" and the "Import From" submenu, enabled from the focus whenever File or
// the submenu opens, and while open as the window's import and the library-wide operations go.
// The live sources that cannot work on this computer are left out.
void addImportCommands(QMenu& menu, const CommandPlugins::Focus& focus);

}  // namespace kivo
