#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "journal/journal_recovery_files.h"
#include "quarantine/journal_quarantine.h"
#include "quarantine/journal_quarantine_eligibility.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/missing_journal_recovery.h"

namespace kivo {

class LockedNoteAccess;

// Decides, without changing anything, what the journal folder holds for each note: a snapshot
// of its files grouped by note, then one evaluation per group naming what blocks recovery and
// what recovery should do. Only lists, stats and reads files.
struct JournalRecoveryScan : JournalRecoveryFiles {
  JournalRecoveryScan() = delete;

  struct File {
    enum class Kind { journal, base };
    std::string name;
    Kind kind = Kind::journal;
    std::string suffix;  // empty for the live pair
    bool operator==(const File&) const = default;
    // The name is exactly `noteId`, the kind's extension and the suffix.
    bool matches(std::string_view noteId) const;
  };

  enum class Source { missing, existing, liveSession };

  struct Group {
    std::string sourceID;
    bool sourceExists = false;
    bool hasLiveSession = false;
    std::vector<File> files;  // in name order
    bool operator==(const Group&) const = default;
    Source source() const noexcept;
  };

  struct Snapshot {
    std::vector<Group> groups;         // ascending by sourceID
    std::vector<std::string> markers;  // ascending
    bool operator==(const Snapshot&) const = default;
  };

  enum class Protection { unprotected, locked, waitingForSyncKey, unlocked };

  enum class Blocker {
    unlockRequired,
    waitingForSyncKey,
    activeSession,
    unavailable,
    ambiguous,
    pendingMarker,
  };

  struct Disposition {
    enum class Kind { single, loneBase, quarantine, none, variants, existingMovedAside };
    Kind kind = Kind::none;
    std::string suffix;                             // single, loneBase
    JournalQuarantineEligibility::Reason reason{};  // quarantine
    std::vector<std::string> names;                 // quarantine
    bool operator==(const Disposition&) const = default;
  };

  // Kept for callers that record what they committed; nothing produces them yet.
  struct RetireSingle {
    MissingJournalRecovery::Retirement retirement;
  };
  struct RetireVariants {
    JournalVariantRecovery::Retirement retirement;
  };
  struct QuarantineAction {
    JournalQuarantine::Selection selection;
  };
  using Action = std::variant<RetireSingle, RetireVariants, QuarantineAction>;
  struct Notice {
    std::string id;
    std::vector<std::string> noteIDs;
    Action action;
  };

  struct Evaluation {
    std::string sourceID;
    bool sourceExists = false;
    bool hasLiveSession = false;
    std::vector<Notice> committed;
    std::vector<Blocker> blockers;  // no repeats, in order of first finding
    std::vector<Action> pendingActions;
    Disposition disposition;
    std::vector<std::string> markerNames;  // ascending
    Source source() const noexcept;
  };

  struct Classification {
    std::vector<Evaluation> groups;                // in snapshot order
    std::vector<std::string> unassociatedMarkers;  // in snapshot order
  };

  // Lists the folder (a listing failure is thrown) into groups of journal files by note.
  static Snapshot snapshot(const std::filesystem::path& directory,
                           const std::set<std::string>& existingNoteIDs,
                           const std::set<std::string>& liveNoteIDs);
  // Never throws: file and key problems become blockers.
  static Classification classify(const Snapshot& snapshot, const std::filesystem::path& directory,
                                 Protection protection, const LockedNoteAccess* access,
                                 const std::set<std::string>& sessionNoteIDs);
  // Whether `name` is a recovery marker by its prefix.
  static bool isMarkerFile(std::string_view name) noexcept;
};

}  // namespace kivo
