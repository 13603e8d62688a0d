#pragma once

#include "db/note.h"

namespace kivo {

// Where text recovered from an editor page went: the note that holds it now, and whether that
// note was made for it.
struct BrowserRecoveryResult {
  Note note;
  bool created = false;

  bool operator==(const BrowserRecoveryResult&) const = default;
};

}  // namespace kivo
