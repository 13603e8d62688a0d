#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/note.h"
#include "foundation/timestamp.h"
#include "store/browser_recovery_result.h"

namespace kivo {

// Where a note session reads and writes its note: the note store for ordinary notes, the
// locked-note access for locked ones. All calls are synchronous and may throw; a store is a handle,
// so calling it is const.
class NoteSessionStore {
 public:
  virtual ~NoteSessionStore() = default;

  // The note's row, deleted or not; nullopt when there is none.
  virtual std::optional<Note> note(const std::string& noteId) const = 0;
  // Writes the text when the row's revision is still `baseRevision`; throws StoreError
  // revisionConflict (with the current revision), noteNotFound or noteLocked.
  virtual Note commitText(const std::string& noteId, const std::string& text,
                          std::int64_t baseRevision, Timestamp date) const = 0;
  // A new note holding `text` as a copy of the note.
  virtual Note conflictCopy(const std::string& noteId, const std::string& text,
                            Timestamp date) const = 0;
  // Keeps text an editor page recovered, in the note or in a new note.
  virtual BrowserRecoveryResult saveRecoveredText(const std::string& noteId,
                                                  const std::string& text,
                                                  std::int64_t baseRevision,
                                                  Timestamp date) const = 0;
};

}  // namespace kivo
