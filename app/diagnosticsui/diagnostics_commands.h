#pragma once

#include <QMenu>
#include <memory>

#include "diagnosticsui/diagnostics_controller.h"

namespace kivo {

// Help ▸ "Show Diagnostic Reports in Files" and "Copy Diagnostics Summary", after a separator;
// both disabled without a controller.
void addDiagnosticsCommands(QMenu& menu, DiagnosticsController* controller);
// The same with the application's controller.
void addDiagnosticsCommands(QMenu& menu);

// The application's controller: the system source, the desktop's file manager and clipboard,
// the crash handler and the hang watchdog on the Qt main loop. Call on the main thread.
std::unique_ptr<DiagnosticsController> makeDesktopDiagnosticsController();

}  // namespace kivo
