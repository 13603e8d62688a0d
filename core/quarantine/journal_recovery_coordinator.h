#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/note.h"
#include "quarantine/journal_recovery_scan.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/missing_journal_recovery.h"
#include "store/note_store.h"

namespace kivo {

class LockedNoteAccess;

// Puts the journal folder in order after a crash, a forced quit, a failed replay or the arrival
// of the notes key: decides per note what can be done now, recovers through journal recovery
// and reports what was recovered, which files should be moved into the quarantine, whether the
// notes key is missing and what must be tried again later. Moves nothing itself.
struct JournalRecoveryCoordinator {
  JournalRecoveryCoordinator() = delete;

  enum class KeyState {
    unlockRequired,     // unlocking (a notes password here) can supply the key
    waitingForSyncKey,  // only sync can bring the key
  };

  // One orphan journal pair recovered into one note.
  struct Single {
    std::string sourceID;
    std::string suffix;
    Note note;
    MissingJournalRecovery::Retirement retirement;
  };

  // Several journals of one note recovered into notes.
  struct Variants {
    std::string sourceID;
    std::vector<Note> notes;
    bool sourceMustExist = false;
    JournalVariantRecovery::Retirement retirement;
  };

  struct Report {
    std::vector<Single> singles;
    std::vector<Variants> variants;
    std::vector<std::string> quarantineFiles;      // each once, ascending
    std::vector<std::string> keyUnavailableFiles;  // in the order found
    std::optional<KeyState> keyState;
    bool hasUncommittedRecovery = false;
    bool cleanupPending = false;
    bool variantMarkerNeedsAttention = false;
    std::vector<std::string> failedSourceIDs;  // each once, ascending
    std::vector<std::string> unassociatedMarkers;
    std::vector<std::string> markerMoves;
  };

  // The key state once an evaluation with `blockers` was seen: unlockRequired replaces any
  // state, waitingForSyncKey is only recorded first.
  static std::optional<KeyState> keyStateAfter(
      std::optional<KeyState> current, const std::vector<JournalRecoveryScan::Blocker>& blockers);

  // Main thread only. `sessionNoteIDs`: the notes with a live session over the journal folder
  // (the registry's set); joined with a fresh read of the registry, it is the live set. Fails,
  // with no report, only when the notes-password check, the protection read, the folder scan or
  // the lookup of the folder's notes fails.
  static Report run(const NoteStore& store, const LockedNoteAccess* access,
                    const std::set<std::string>& sessionNoteIDs,
                    const std::set<std::string>& replayFailureNoteIDs,
                    bool allowSealedJournalMoveAside);
};

}  // namespace kivo
