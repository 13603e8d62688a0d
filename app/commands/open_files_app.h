#pragma once

#include <functional>

#include "backupui/open_files_handler.h"

namespace kivo {

class AppModel;

// Gives the handler its target over the application model: the model's library and gate,
// its lock (a lock stops the running batch, an unlock drains the queue), its windows to show
// the last note made in, and an alert for skipped or failed files. `reopen` brings up a main
// window when half a second after a note was shown none is open.
void attachOpenFiles(OpenFilesHandler& handler, AppModel& app, std::function<void()> reopen);

// "Import finished" and the lines of the report, with one "OK" button; answered when closed.
void presentOpenFilesReport(const ImportSummary& summary, std::function<void()> closed);

}  // namespace kivo
