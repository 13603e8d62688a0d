#pragma once

#include "db/connection.h"

namespace kivo {

class NoteSnapshots {
 public:
  // Deletes snapshots whose form contradicts their note's lock state (plain text on a locked
  // note, sealed text on an unlocked one) and logs each note it fixed. Runs inside a write.
  static void repair(Connection& connection);
};

}  // namespace kivo
