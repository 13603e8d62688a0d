#pragma once

#include "db/connection.h"

namespace kivo {

// Recovered editor text of notes without a row.
struct RecoveredEditorText {
  RecoveredEditorText() = delete;

  // Whether text of a note without a row may be stored: only while the library has no notes
  // password, awaits none, and has no lock or unlock in progress.
  static bool canRecreateMissingNote(Connection& connection);
};

}  // namespace kivo
