#pragma once

#include <optional>
#include <string>

#include "db/note_snapshots.h"
#include "foundation/timestamp.h"

namespace kivo {

// Writes a snapshot of a note's text into its history. The note store serves plain notes; the
// locked-note access serves locked ones.
class SnapshotWriting {
 public:
  virtual ~SnapshotWriting() = default;
  // Nothing when the text equals the note's latest snapshot (line endings aside): no row is
  // written and nothing is pruned.
  virtual std::optional<NoteSnapshot> writeSnapshot(const std::string& noteId,
                                                    const std::string& text,
                                                    Timestamp takenAt) const = 0;
};

}  // namespace kivo
