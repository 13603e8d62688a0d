#include "quarantine/journal_recovery_coordinator.h"

#include <algorithm>

#include "db/note_privacy.h"
#include "journal/journal_error.h"
#include "journal/journal_sealing.h"
#include "privacy/locked_note_access.h"
#include "quarantine/journal_quarantine.h"
#include "quarantine/journal_quarantine_eligibility.h"
#include "quarantine/journal_quarantine_support.h"
#include "quarantine/journal_recovery_scan.h"
#include "recovery/variant_recovery_support.h"
#include "session/note_session_registry.h"

namespace fs = std::filesystem;

namespace kivo {

namespace {

using Coordinator = JournalRecoveryCoordinator;
using Scan = JournalRecoveryScan;
using Blocker = Scan::Blocker;
using Protection = Scan::Protection;
using DispositionKind = Scan::Disposition::Kind;
using Assessment = JournalQuarantineEligibility::Assessment;

constexpr std::string_view kAbortedPrefix = ".variant-aborted-";

bool has(const std::vector<Blocker>& blockers, Blocker blocker) {
  return std::find(blockers.begin(), blockers.end(), blocker) != blockers.end();
}

// Whether a failure is one that the notes key would cure.
bool needsKey(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const JournalProtectionError& e) {
    return e.kind() == JournalProtectionError::Kind::keyRequired;
  } catch (const JournalVariantRecovery::Failure& e) {
    return e.kind() == JournalVariantRecovery::Failure::Kind::requiresKey;
  } catch (...) {
    return false;
  }
}

// At least one line, and every line sealed.
bool isSealedJournal(std::string_view bytes) {
  const auto lines = detail::nonEmptyJournalLines(bytes);
  return !lines.empty() && std::all_of(lines.begin(), lines.end(), [](std::string_view line) {
    return line.starts_with(JournalSealing::kEntryMagic);
  });
}

class Run {
 public:
  Run(const NoteStore& store, const LockedNoteAccess* access, std::set<std::string> live,
      const std::set<std::string>& sessionNoteIDs, bool allowSealedMoveAside)
      : store_(store),
        access_(access),
        journal_(store.paths().journalURL()),
        live_(std::move(live)),
        sessionNoteIDs_(sessionNoteIDs),
        allowSealedMoveAside_(allowSealedMoveAside) {}

  Coordinator::Report report;

  void decideProtection() {
    if (access_ != nullptr)
      protection_ = Protection::unlocked;
    else if (NotePrivacy(store_).hasPassword())
      protection_ = Protection::locked;
    else
      protection_ =
          store_.canRecreateMissingNote() ? Protection::unprotected : Protection::waitingForSyncKey;
  }

  void resumeMarkers() {
    try {
      if (!JournalVariantRecovery::resumeMarkers(store_, access_, live_).empty())
        report.variantMarkerNeedsAttention = true;
    } catch (...) {
      report.variantMarkerNeedsAttention = true;
    }
  }

  void recoverRetirements() {
    try {
      if (!MissingJournalRecovery::recover(journal_, store_, access_, live_).empty())
        report.cleanupPending = true;
    } catch (...) {
      report.cleanupPending = true;
      if (needsKey(std::current_exception()))
        markKeyNeed();
      else
        report.hasUncommittedRecovery = true;
    }
  }

  void walk(const std::set<std::string>& replayFailureNoteIDs) {
    // Only the notes the folder speaks of are looked up, never every note of the library.
    Scan::Snapshot snapshot = Scan::snapshot(journal_, {}, live_);
    std::set<std::string> groupIDs;
    for (const auto& group : snapshot.groups) groupIDs.insert(group.sourceID);
    const std::set<std::string> stored = storedNotes(groupIDs);
    for (auto& group : snapshot.groups) group.sourceExists = stored.contains(group.sourceID);
    const Scan::Classification classification =
        Scan::classify(snapshot, journal_, protection_, access_, sessionNoteIDs_);
    report.unassociatedMarkers = classification.unassociatedMarkers;

    aborted_ = abortedNotes(snapshot);

    for (const auto& evaluation : classification.groups) {
      const auto group =
          std::find_if(snapshot.groups.begin(), snapshot.groups.end(),
                       [&](const auto& g) { return g.sourceID == evaluation.sourceID; });
      evaluate(evaluation, *group);
    }
    for (const auto& id : aborted_) settleAbortMarker(id);
    for (const auto& id : replayFailureNoteIDs) settleReplayFailure(id);
    for (const auto& group : snapshot.groups) {
      if (!group.sourceExists) continue;
      try {
        const auto leftovers =
            JournalVariantRecovery::leftoverUnreplayedSources(group.sourceID, store_);
        if (!leftovers.empty()) {
          quarantine_.insert(leftovers.begin(), leftovers.end());
          report.cleanupPending = true;
        }
      } catch (...) {
        // Tried again at the next run.
      }
    }
    for (const auto& marker : snapshot.markers) {
      try {
        JournalQuarantine::makeSelection(store_, marker);
        report.markerMoves.push_back(marker);
      } catch (...) {
        // Not a marker that can be moved aside.
      }
    }
  }

  void finish() {
    report.quarantineFiles.assign(quarantine_.begin(), quarantine_.end());
    std::sort(failed_.begin(), failed_.end());
    failed_.erase(std::unique(failed_.begin(), failed_.end()), failed_.end());
    report.failedSourceIDs = failed_;
  }

 private:
  void markKeyNeed() {
    report.keyState = protection_ == Protection::locked || protection_ == Protection::unlocked
                          ? Coordinator::KeyState::unlockRequired
                          : Coordinator::KeyState::waitingForSyncKey;
  }
  void fail(const std::string& id) { failed_.push_back(id); }

  // Which of `ids` are stored notes, one point lookup each. Fails when the notes cannot be read.
  std::set<std::string> storedNotes(const std::set<std::string>& ids) const {
    return store_.db().read([&](Connection& c) {
      std::set<std::string> found;
      auto statement = c.prepare("SELECT 1 FROM note WHERE id = ?");
      for (const auto& id : ids) {
        statement.reset();
        statement.bindAll(id);
        if (statement.step()) found.insert(id);
      }
      return found;
    });
  }

  // The notes whose abort marker is in the folder: those of the groups, and those the other
  // abort markers name, whether or not their note exists.
  std::set<std::string> abortedNotes(const Scan::Snapshot& snapshot) const {
    std::set<std::string> unmatched;
    for (const auto& name : snapshot.markers)
      if (name.starts_with(kAbortedPrefix)) unmatched.insert(name);
    std::set<std::string> ids;
    auto match = [&](const std::string& id) {
      if (unmatched.erase(JournalVariantRecovery::abortedMarkerURL(id, journal_).filename()))
        ids.insert(id);
    };
    for (const auto& group : snapshot.groups) match(group.sourceID);
    for (const auto& name : std::set<std::string>(unmatched)) {
      try {
        match(JournalVariantRecovery::Aborted::decode(
                  JournalVariantRecovery::readBoundedFile(journal_ / name))
                  .noteId);
      } catch (...) {
        // Named by a note below, or by none.
      }
    }
    // A damaged or misnamed marker can still be a stored note's: only then is every id read.
    if (!unmatched.empty())
      for (const auto& id : noteIdentifiers()) match(id);
    return ids;
  }

  std::set<std::string> noteIdentifiers() const {
    return store_.db().read([](Connection& c) {
      std::set<std::string> ids;
      auto statement = c.prepare("SELECT id FROM note");
      while (statement.step()) ids.insert(statement.column<std::string>(0));
      return ids;
    });
  }

  // A failure of recovery work: the key need, or a note to retry later.
  void absorbWorkFailure(const std::string& id) {
    if (needsKey(std::current_exception()))
      markKeyNeed();
    else
      fail(id);
    report.hasUncommittedRecovery = true;
  }

  void queueSealedWithoutKey(const Scan::Evaluation& evaluation, const Scan::Group& group) {
    if (access_ != nullptr || !allowSealedMoveAside_ ||
        !(protection_ == Protection::unprotected || protection_ == Protection::waitingForSyncKey) ||
        evaluation.sourceExists || evaluation.hasLiveSession ||
        !has(evaluation.blockers, Blocker::waitingForSyncKey))
      return;
    bool anySealed = false;
    for (const auto& file : group.files) {
      std::string bytes;
      try {
        bytes = Scan::readRegularFile(journal_ / file.name,
                                      JournalQuarantineEligibility::ReadError(
                                          JournalQuarantineEligibility::ReadError::Kind::unknown));
      } catch (...) {
        return fail(group.sourceID);
      }
      bool sealed;
      if (file.kind == Scan::File::Kind::base) {
        sealed = bytes.starts_with(JournalSealing::kBaseMagic);
      } else {
        if (bytes.empty()) continue;
        sealed = isSealedJournal(bytes);
      }
      if (!sealed) return;
      anySealed = true;
    }
    if (!anySealed) return;
    for (const auto& file : group.files) {
      quarantine_.insert(file.name);
      report.keyUnavailableFiles.push_back(file.name);
    }
  }

  void evaluate(const Scan::Evaluation& evaluation, const Scan::Group& group) {
    const std::string& id = evaluation.sourceID;
    const auto& blockers = evaluation.blockers;
    if (aborted_.contains(id)) return;
    if (!evaluation.markerNames.empty() &&
        std::all_of(
            evaluation.markerNames.begin(), evaluation.markerNames.end(), [](const auto& m) {
              return m.starts_with(".variant-confirm-") || m.starts_with(".variant-aborted-");
            })) {
      report.variantMarkerNeedsAttention = true;
      return;
    }
    report.keyState = Coordinator::keyStateAfter(report.keyState, blockers);
    queueSealedWithoutKey(evaluation, group);

    if (has(blockers, Blocker::activeSession) && !evaluation.sourceExists) {
      if (sessionNoteIDs_.contains(id) || !group.files.empty())
        report.hasUncommittedRecovery = true;
      return;
    }
    if (has(blockers, Blocker::pendingMarker)) {
      report.variantMarkerNeedsAttention = true;
      return;
    }
    if (has(blockers, Blocker::unavailable)) {
      fail(id);
      if (!evaluation.sourceExists) report.hasUncommittedRecovery = true;
      return;
    }
    if (!evaluation.sourceExists) {
      if (!blockers.empty()) {
        report.hasUncommittedRecovery = true;
        return;
      }
    } else if (evaluation.hasLiveSession) {
      if (!blockers.empty()) return;
    } else {
      const bool suffixed = std::any_of(group.files.begin(), group.files.end(),
                                        [](const auto& file) { return !file.suffix.empty(); });
      if (suffixed && !has(blockers, Blocker::unlockRequired) &&
          !has(blockers, Blocker::waitingForSyncKey))
        return recoverMovedAside(group);
      if (!blockers.empty()) return;
    }
    carryOut(evaluation, group);
  }

  void carryOut(const Scan::Evaluation& evaluation, const Scan::Group& group) {
    const std::string& id = evaluation.sourceID;
    const auto& disposition = evaluation.disposition;
    try {
      switch (disposition.kind) {
        case DispositionKind::single: {
          auto recovered = MissingJournalRecovery::recoverSingle(id, disposition.suffix, journal_,
                                                                 store_, access_);
          report.singles.push_back(
              {id, disposition.suffix, std::move(recovered.note), std::move(recovered.retirement)});
          break;
        }
        case DispositionKind::loneBase:
          MissingJournalRecovery::recoverLoneBase(id, disposition.suffix, journal_, store_,
                                                  access_);
          break;
        case DispositionKind::quarantine:
          quarantine_.insert(disposition.names.begin(), disposition.names.end());
          report.hasUncommittedRecovery = true;
          break;
        case DispositionKind::none:
          break;
        case DispositionKind::variants: {
          auto result = JournalVariantRecovery::run(id, store_, access_, false, false);
          for (const auto& source : result.retirement.sources) {
            const bool ofGroup =
                std::any_of(group.files.begin(), group.files.end(),
                            [&](const auto& file) { return file.name == source.name; });
            if (!ofGroup) report.hasUncommittedRecovery = true;
          }
          report.variants.push_back(
              {id, std::move(result.notes), false, std::move(result.retirement)});
          break;
        }
        case DispositionKind::existingMovedAside: {
          auto result = JournalVariantRecovery::run(id, store_, access_, false, true);
          report.variants.push_back(
              {id, std::move(result.notes), true, std::move(result.retirement)});
          break;
        }
      }
    } catch (...) {
      absorbWorkFailure(id);
    }
  }

  void recoverMovedAside(const Scan::Group& group) {
    const std::string& id = group.sourceID;
    try {
      auto result = JournalVariantRecovery::run(id, store_, access_, false, true);
      report.variants.push_back({id, std::move(result.notes), true, std::move(result.retirement)});
      return;
    } catch (...) {
      report.hasUncommittedRecovery = true;
      if (needsKey(std::current_exception())) return markKeyNeed();
    }
    std::vector<std::string> movedAside;
    for (const auto& file : group.files)
      if (!file.suffix.empty()) movedAside.push_back(file.name);
    try {
      const Assessment assessment =
          JournalQuarantineEligibility::assessFiles(id, journal_, movedAside, access_);
      if (assessment.kind == Assessment::Kind::eligible)
        quarantine_.insert(assessment.names.begin(), assessment.names.end());
      else if (assessment.kind == Assessment::Kind::requiresKey)
        markKeyNeed();
      else
        fail(id);
    } catch (...) {
      fail(id);
    }
  }

  void settleAbortMarker(const std::string& id) {
    auto failed = [&] {
      fail(id);
      report.cleanupPending = true;
      report.variantMarkerNeedsAttention = true;
    };
    std::vector<std::string> files;
    try {
      files = JournalVariantRecovery::abortedMarkerFiles(id, store_);
      if (files.empty()) return JournalVariantRecovery::removeAbortedMarker(id, store_);
    } catch (...) {
      return failed();
    }
    report.cleanupPending = true;
    if (live_.contains(id)) return;
    try {
      auto result = JournalVariantRecovery::run(id, store_, access_, true, false);
      report.variants.push_back({id, std::move(result.notes), true, std::move(result.retirement)});
      return;
    } catch (...) {
      if (needsKey(std::current_exception())) return markKeyNeed();
    }
    try {
      const Assessment assessment = JournalQuarantineEligibility::assess(id, journal_, access_);
      const bool recorded =
          std::all_of(assessment.names.begin(), assessment.names.end(), [&](const auto& name) {
            return std::find(files.begin(), files.end(), name) != files.end();
          });
      if (assessment.kind == Assessment::Kind::eligible && recorded)
        quarantine_.insert(assessment.names.begin(), assessment.names.end());
      else
        fail(id);
    } catch (...) {
      failed();
    }
  }

  void settleReplayFailure(const std::string& id) {
    if (live_.contains(id)) {
      fail(id);
      report.hasUncommittedRecovery = true;
      report.cleanupPending = true;
      return;
    }
    try {
      const Assessment assessment = JournalQuarantineEligibility::assessEntries(
          id, journal_, access_, detail::listFolderNames(journal_));
      switch (assessment.kind) {
        case Assessment::Kind::none:
          return;
        case Assessment::Kind::recoverablePlain:
          fail(id);
          break;
        case Assessment::Kind::requiresKey:
          if (access_ != nullptr)
            fail(id);
          else
            markKeyNeed();
          break;
        case Assessment::Kind::eligible:
          quarantine_.insert(assessment.names.begin(), assessment.names.end());
          break;
      }
    } catch (...) {
      fail(id);
    }
    report.hasUncommittedRecovery = true;
    report.cleanupPending = true;
  }

  const NoteStore& store_;
  const LockedNoteAccess* access_;
  fs::path journal_;
  std::set<std::string> live_;
  const std::set<std::string>& sessionNoteIDs_;
  bool allowSealedMoveAside_;
  Protection protection_ = Protection::unprotected;
  std::set<std::string> aborted_;
  std::set<std::string> quarantine_;
  std::vector<std::string> failed_;
};

}  // namespace

std::optional<JournalRecoveryCoordinator::KeyState> JournalRecoveryCoordinator::keyStateAfter(
    std::optional<KeyState> current, const std::vector<JournalRecoveryScan::Blocker>& blockers) {
  if (has(blockers, Blocker::unlockRequired)) return KeyState::unlockRequired;
  if (has(blockers, Blocker::waitingForSyncKey) && !current) return KeyState::waitingForSyncKey;
  return current;
}

JournalRecoveryCoordinator::Report JournalRecoveryCoordinator::run(
    const NoteStore& store, const LockedNoteAccess* access,
    const std::set<std::string>& sessionNoteIDs, const std::set<std::string>& replayFailureNoteIDs,
    bool allowSealedJournalMoveAside) {
  std::set<std::string> live = sessionNoteIDs;
  live.merge(NoteSessionRegistry::liveNoteIDs(store.paths().journalURL()));
  Run run(store, access, std::move(live), sessionNoteIDs, allowSealedJournalMoveAside);
  run.decideProtection();
  run.resumeMarkers();
  run.recoverRetirements();
  run.walk(replayFailureNoteIDs);
  run.finish();
  return std::move(run.report);
}

}  // namespace kivo
