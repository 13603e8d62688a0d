#pragma once

#include "db/migrator.h"

namespace kivo {

// The library's migrator: its 23 migrations in order, from "v1" to "v21-read-indexes". Holds
// no state; each caller builds its own.
Migrator libraryMigrator();

}  // namespace kivo
