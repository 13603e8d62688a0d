#pragma once

#include <iosfwd>

#include "server/config/server_config.h"

namespace kivo {

// The administration commands of kivonotes-sync-server (every command but run) on the database
// the settings name: the private cluster of the data folder (started for the command when it
// is not running, and stopped again) or a PostgreSQL database. Writes what it found to `out`
// and what went wrong to `err`; the exit status: 0 done, 1 failed, 2 no such account, device or
// passkey.
int runAdminCommand(const ServerCommand& command, std::ostream& out, std::ostream& err);

}  // namespace kivo
