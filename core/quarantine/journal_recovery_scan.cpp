#include "quarantine/journal_recovery_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "foundation/change_set.h"
#include "journal/edit_journal.h"
#include "journal/journal_error.h"
#include "journal/journal_sealing.h"
#include "privacy/locked_note_access.h"
#include "recovery/variant_recovery_support.h"

namespace fs = std::filesystem;

namespace kivo {

namespace {

using Scan = JournalRecoveryScan;
using Blocker = Scan::Blocker;
using Protection = Scan::Protection;
using DispositionKind = Scan::Disposition::Kind;
using Assessment = JournalQuarantineEligibility::Assessment;

constexpr std::string_view kMarkerPrefixes[] = {".retirement-", ".discard-", ".variant-confirm-",
                                                ".variant-aborted-"};

// The kind and the split of a journal folder name: the first ".jsonl", else the first ".base".
struct SplitName {
  Scan::File::Kind kind;
  std::string_view noteId;
  std::string_view suffix;
};

std::optional<SplitName> splitName(std::string_view name) {
  for (auto [extension, kind] : {std::pair{std::string_view(".jsonl"), Scan::File::Kind::journal},
                                 std::pair{std::string_view(".base"), Scan::File::Kind::base}}) {
    const std::size_t at = name.find(extension);
    if (at != std::string_view::npos)
      return SplitName{kind, name.substr(0, at), name.substr(at + extension.size())};
  }
  return std::nullopt;
}

Scan::Source sourceOf(bool hasLiveSession, bool sourceExists) {
  if (hasLiveSession) return Scan::Source::liveSession;
  return sourceExists ? Scan::Source::existing : Scan::Source::missing;
}

// The key blocker of a protected file the scan cannot open itself.
Blocker keyBlocker(Protection protection) {
  return protection == Protection::unprotected || protection == Protection::waitingForSyncKey
             ? Blocker::waitingForSyncKey
             : Blocker::unlockRequired;
}

// A base that does not decode, or a sealed one that does not open: the base itself is damaged.
bool isDamagedBaseError(const std::exception_ptr& error, bool sealed) {
  try {
    std::rethrow_exception(error);
  } catch (const JournalProtectionError& e) {
    return sealed && e.kind() == JournalProtectionError::Kind::authenticationFailed;
  } catch (const JournalCodingError&) {
    return true;
  } catch (const JournalError& e) {
    return e.kind() == JournalError::Kind::unsupportedVersion;
  } catch (const ChangeSetDecodeError&) {
    return true;
  } catch (const nlohmann::json::exception&) {
    return true;
  } catch (...) {
    return false;
  }
}

struct Work {
  std::vector<Blocker> blockers;
  Scan::Disposition disposition;
  void add(Blocker blocker) { blockers.push_back(blocker); }
  void set(DispositionKind kind, std::string suffix = {}) {
    disposition = {kind, std::move(suffix), {}, {}};
  }
};

// The lone base of a group: one non-empty file and it is a base.
void evaluateLoneBase(Work& work, const Scan::Group& group, const Scan::File& base,
                      const fs::path& directory, Protection protection,
                      const LockedNoteAccess* access) {
  const auto read = JournalRecoveryFiles::readBounded(directory / base.name);
  if (read.status != JournalRecoveryFiles::Bounded::ok) {
    work.add(Blocker::unavailable);
    return work.set(DispositionKind::none);
  }
  const bool sealed = read.bytes.starts_with(JournalSealing::kBaseMagic);
  if (sealed && (access == nullptr || protection != Protection::unlocked)) {
    work.add(keyBlocker(protection));
    return work.set(DispositionKind::none);
  }
  try {
    std::optional<JournalBase> loaded;
    if (sealed) {
      access->validateJournalDirectory(directory);
      loaded = access->withKey([&](const SymmetricKey& key) {
        return EditJournal::openExisting(directory, group.sourceID, base.suffix, key, true)
            ->loadBase();
      });
    } else {
      loaded = EditJournal::openExisting(directory, group.sourceID, base.suffix, std::nullopt, true)
                   ->loadBase();
    }
    if (loaded) return work.set(DispositionKind::loneBase, base.suffix);
    work.add(Blocker::unavailable);
    work.set(DispositionKind::none);
  } catch (...) {
    if (isDamagedBaseError(std::current_exception(), sealed)) {
      work.disposition = {DispositionKind::quarantine,
                          {},
                          JournalQuarantineEligibility::Reason::damaged,
                          {base.name}};
      return;
    }
    work.add(Blocker::unavailable);
    work.set(DispositionKind::none);
  }
}

Scan::Evaluation evaluate(const Scan::Group& group, const std::vector<std::string>& markers,
                          std::set<std::string>& claimed, const fs::path& directory,
                          Protection protection, const LockedNoteAccess* access,
                          const std::set<std::string>& sessionNoteIDs) {
  Scan::Evaluation evaluation;
  evaluation.sourceID = group.sourceID;
  evaluation.sourceExists = group.sourceExists;
  evaluation.hasLiveSession = group.hasLiveSession;
  Work work;

  std::set<std::string> names;
  bool valid = isSafeJournalNoteId(group.sourceID);
  for (const auto& file : group.files)
    valid = valid && names.insert(file.name).second && file.matches(group.sourceID);
  if (!valid) {
    evaluation.blockers = {Blocker::unavailable};
    return evaluation;
  }

  // Markers that belong to this group (digests only when the folder holds markers at all).
  if (!markers.empty()) {
    const std::string noteDigest = Scan::textDigest(group.sourceID);
    std::set<std::string> own = {".variant-confirm-" + noteDigest + ".json",
                                 ".variant-aborted-" + noteDigest + ".json"};
    for (const auto& file : group.files) {
      const std::string pairDigest =
          Scan::textDigest(group.sourceID + std::string(1, '\0') + file.suffix);
      own.insert(".retirement-" + pairDigest + ".json");
      own.insert(".discard-" + pairDigest + ".json");
    }
    for (const auto& marker : markers)
      if (own.contains(marker)) evaluation.markerNames.push_back(marker);
  }
  claimed.insert(evaluation.markerNames.begin(), evaluation.markerNames.end());
  if (!evaluation.markerNames.empty()) work.add(Blocker::pendingMarker);
  if (group.hasLiveSession) work.add(Blocker::activeSession);
  if (sessionNoteIDs.contains(group.sourceID) && !group.sourceExists) {
    if (protection == Protection::waitingForSyncKey) work.add(Blocker::waitingForSyncKey);
    if (protection == Protection::locked) work.add(Blocker::unlockRequired);
  }

  auto decide = [&] {
    std::vector<const Scan::File*> nonEmpty;
    for (const auto& file : group.files) {
      struct stat info {};
      if (::lstat((directory / file.name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        work.add(Blocker::unavailable);
        return work.set(DispositionKind::none);
      }
      if (info.st_size > 0) nonEmpty.push_back(&file);
    }
    if (nonEmpty.empty()) return work.set(DispositionKind::none);

    const bool suffixed = std::any_of(nonEmpty.begin(), nonEmpty.end(),
                                      [](const Scan::File* file) { return !file->suffix.empty(); });
    if (group.sourceExists && !suffixed) return work.set(DispositionKind::none);
    const bool movedAside = group.sourceExists;
    const bool keyUsable = protection == Protection::unlocked;
    if (movedAside) {
      if (keyUsable && access == nullptr) work.add(Blocker::unlockRequired);
    } else if (protection == Protection::locked ||
               (protection == Protection::unlocked && access == nullptr)) {
      work.add(Blocker::unlockRequired);
    } else if (protection == Protection::waitingForSyncKey) {
      work.add(Blocker::waitingForSyncKey);
    }

    if (nonEmpty.size() == 1 && nonEmpty[0]->kind == Scan::File::Kind::base)
      return evaluateLoneBase(work, group, *nonEmpty[0], directory, protection, access);

    // The group holds exactly the note's journal and base names of the listing, so the
    // assessment takes them instead of listing the folder once more.
    std::vector<std::string> names;
    for (const auto& file : group.files) names.push_back(file.name);
    Assessment assessment;
    try {
      assessment =
          JournalQuarantineEligibility::assessEntries(group.sourceID, directory, access, names);
    } catch (...) {
      work.add(Blocker::unavailable);
      return work.set(DispositionKind::none);
    }
    const bool onePair = nonEmpty.size() == 2 && nonEmpty[0]->kind != nonEmpty[1]->kind &&
                         nonEmpty[0]->suffix == nonEmpty[1]->suffix;
    const std::string pairSuffix = onePair ? nonEmpty[0]->suffix : std::string();
    switch (assessment.kind) {
      case Assessment::Kind::none:
        return work.set(DispositionKind::none);
      case Assessment::Kind::eligible:
        work.disposition = {DispositionKind::quarantine, {}, assessment.reason, assessment.names};
        return;
      case Assessment::Kind::recoverablePlain:
        if (protection == Protection::waitingForSyncKey) work.add(Blocker::waitingForSyncKey);
        if (protection == Protection::locked) work.add(Blocker::unlockRequired);
        if (movedAside) return work.set(DispositionKind::existingMovedAside);
        if (onePair) return work.set(DispositionKind::single, pairSuffix);
        return work.set(DispositionKind::variants);
      case Assessment::Kind::requiresKey:
        if (access != nullptr && keyUsable) {
          if (!onePair) work.add(Blocker::unavailable);
          if (movedAside) return work.set(DispositionKind::existingMovedAside);
          if (!onePair) return work.set(DispositionKind::none);
          return work.set(DispositionKind::single, pairSuffix);
        }
        work.add(keyBlocker(protection));
        return work.set(DispositionKind::none);
    }
  };
  try {
    decide();
  } catch (...) {
    // A read that failed half way, or anything else unexpected: the group waits.
    work.add(Blocker::unavailable);
    work.set(DispositionKind::none);
  }

  if (group.sourceExists) {
    const bool anySuffixed = std::any_of(group.files.begin(), group.files.end(),
                                         [](const auto& file) { return !file.suffix.empty(); });
    const bool livePlainJournal =
        std::any_of(group.files.begin(), group.files.end(), [](const auto& file) {
          return file.kind == Scan::File::Kind::journal && file.suffix.empty();
        });
    if (anySuffixed && livePlainJournal) work.add(Blocker::ambiguous);
  }
  for (Blocker blocker : work.blockers)
    if (std::find(evaluation.blockers.begin(), evaluation.blockers.end(), blocker) ==
        evaluation.blockers.end())
      evaluation.blockers.push_back(blocker);
  evaluation.disposition = evaluation.blockers.empty() ? work.disposition : Scan::Disposition{};
  std::sort(evaluation.markerNames.begin(), evaluation.markerNames.end());
  return evaluation;
}

}  // namespace

bool JournalRecoveryScan::File::matches(std::string_view noteId) const {
  if (hasPathCharacters(name) || !isKnownSuffix(suffix)) return false;
  const auto split = splitName(name);
  return split && split->noteId == noteId && split->suffix == suffix && split->kind == kind;
}

JournalRecoveryScan::Source JournalRecoveryScan::Group::source() const noexcept {
  return sourceOf(hasLiveSession, sourceExists);
}

JournalRecoveryScan::Source JournalRecoveryScan::Evaluation::source() const noexcept {
  return sourceOf(hasLiveSession, sourceExists);
}

bool JournalRecoveryScan::isMarkerFile(std::string_view name) noexcept {
  return std::any_of(std::begin(kMarkerPrefixes), std::end(kMarkerPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

JournalRecoveryScan::Snapshot JournalRecoveryScan::snapshot(
    const fs::path& directory, const std::set<std::string>& existingNoteIDs,
    const std::set<std::string>& liveNoteIDs) {
  std::vector<std::string> names = detail::listFolderNames(directory);
  std::sort(names.begin(), names.end());
  std::map<std::string, std::vector<File>> files;
  Snapshot snapshot;
  for (const auto& name : names) {
    if (isMarkerFile(name)) snapshot.markers.push_back(name);
    if (name.starts_with('.')) continue;
    const auto split = splitName(name);
    if (!split || split->noteId.empty() || !isKnownSuffix(split->suffix)) continue;
    files[std::string(split->noteId)].push_back({name, split->kind, std::string(split->suffix)});
  }
  for (const auto& id : liveNoteIDs) files.try_emplace(id);
  for (auto& [id, list] : files)
    snapshot.groups.push_back(
        {id, existingNoteIDs.contains(id), liveNoteIDs.contains(id), std::move(list)});
  return snapshot;
}

JournalRecoveryScan::Classification JournalRecoveryScan::classify(
    const Snapshot& snapshot, const fs::path& directory, Protection protection,
    const LockedNoteAccess* access, const std::set<std::string>& sessionNoteIDs) {
  Classification classification;
  std::set<std::string> claimed;
  for (const auto& group : snapshot.groups)
    classification.groups.push_back(
        evaluate(group, snapshot.markers, claimed, directory, protection, access, sessionNoteIDs));
  for (const auto& marker : snapshot.markers)
    if (!claimed.contains(marker)) classification.unassociatedMarkers.push_back(marker);
  return classification;
}

}  // namespace kivo
