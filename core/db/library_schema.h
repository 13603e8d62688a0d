#pragma once

#include "db/migrator.h"

namespace kivo {

// The library's migrator: its 22 migrations in order, from "v1" to "v20-watch-capture". Holds
// no state; each caller builds its own.
Migrator libraryMigrator();

}  // namespace kivo
