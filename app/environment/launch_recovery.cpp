// What a crash, a forced quit or a power loss left half done, finished before any window opens:
// removed notes' files, staged attachments, edit journals, leftover recordings; and the journal
// recovery runs.
#include <algorithm>
#include <system_error>

#include "attachments/attachment_files.h"
#include "environment/app_environment.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "quarantine/journal_quarantine.h"
#include "quarantine/note_password_reset_intent.h"
#include "recovery/journal_variant_recovery.h"
#include "session/note_session_registry.h"
#include "store/attachment_sweep.h"
#include "store/note_file_cleanup.h"
#include "syncapply/sync_materializer.h"
#include "vault/privacy_error_code.h"

namespace kivo {

namespace {

namespace fs = std::filesystem;

const Log& appLog() { return Log::of("app"); }

// Names in a folder in the order the file system gives them; nothing when it cannot be listed.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // A listing that broke off counts as none at all, so callers do not act on part of a folder.
  if (error) names.clear();
  return names;
}

// Failures that mean the journal waits for a closed session, the notes key or a decision.
bool journalWaits(const std::exception_ptr& error) {
  // An `exception_ptr` shows its type only when thrown again. Failures of other types, and other
  // kinds of this one, count as real failures.
  try {
    std::rethrow_exception(error);
  } catch (const JournalVariantRecovery::Failure& failure) {
    using Kind = JournalVariantRecovery::Failure::Kind;
    return failure.kind() == Kind::unavailable || failure.kind() == Kind::requiresKey ||
           failure.kind() == Kind::partialReplayBlocked;
  } catch (...) {
    return false;
  }
}

std::string journalRecoverySyncBlockText(AppEnvironment::JournalRecoverySyncBlock::Kind kind) {
  using Kind = AppEnvironment::JournalRecoverySyncBlock::Kind;
  switch (kind) {
    case Kind::unlockRequired:
      return "Some recovered edits need your notes password. Unlock your notes, then sync again.";
    case Kind::waitingForSyncKey:
      return "Some recovered edits are waiting for the notes key from another device. Enter "
             "your notes password in Sync settings.";
    case Kind::uncommitted:
      return "Some edits could not be recovered yet. See Settings \u25B8 Advanced; sync resumes "
             "once they are saved.";
  }
  return {};
}

}  // namespace

// ---- the sync block

AppEnvironment::JournalRecoverySyncBlock::JournalRecoverySyncBlock(Kind kind)
    : Error(journalRecoverySyncBlockText(kind)), kind_(kind) {}

// Picks one reason, the key states first: with `unlockRequired` and uncommitted edits together,
// the user is asked to unlock. An absent key state with nothing uncommitted gives no block.
std::optional<AppEnvironment::JournalRecoverySyncBlock>
AppEnvironment::JournalRecoverySyncBlock::decide(
    std::optional<JournalRecoveryCoordinator::KeyState> keyState, bool uncommitted) {
  using KeyState = JournalRecoveryCoordinator::KeyState;
  if (keyState == KeyState::unlockRequired) return JournalRecoverySyncBlock(Kind::unlockRequired);
  if (keyState == KeyState::waitingForSyncKey) {
    return JournalRecoverySyncBlock(Kind::waitingForSyncKey);
  }
  if (uncommitted) return JournalRecoverySyncBlock(Kind::uncommitted);
  return std::nullopt;
}

// ---- an interrupted notes-password reset

void AppEnvironment::finishInterruptedPasswordReset() {
  try {
    const NotePasswordResetIntent::Outcome outcome =
        NotePasswordResetIntent::finishInterrupted(store_);
    if (!outcome.found) return;
    appLog().notice("interrupted note password reset: " + std::to_string(outcome.discarded) +
                    " journal pair(s) discarded, " + std::to_string(outcome.changed) +
                    " changed since and kept");
  } catch (...) {
    appLog().error("interrupted note password reset not finished: " +
                   privacyErrorCode(std::current_exception()));
  }
}

// ---- attachments

void AppEnvironment::recoverAttachments() {
  // Notes removed before a kill, their files still owed: before the journal recovery, which would
  // bring a removed note's journal back as a recovered note.
  try {
    // A failure is only logged, so the staging recovery below still gets its turn.
    NoteFileCleanup::run(database_, paths_);
  } catch (const std::exception& error) {
    appLog().error(std::string("removed notes' files not removed: ") + error.what());
  }
  // Plain copies of locked files that a sync comparison cut short by a crash left behind.
  SyncMaterializer::sweepPrivacyCompareLeftovers(paths_);
  try {
    const AttachmentFiles::Recovery counts = AttachmentFiles(paths_, database_).recoverStaging();
    if (counts == AttachmentFiles::Recovery{}) return;
    appLog().notice("attachment recovery: " + std::to_string(counts.installed) + " installed, " +
                    std::to_string(counts.discarded) + " discarded, " +
                    std::to_string(counts.skipped) + " skipped (locked), " +
                    std::to_string(counts.failedRenames) + " renames and " +
                    std::to_string(counts.failedCopies) + " copies failed");
  } catch (const std::exception& error) {
    appLog().error(std::string("attachment recovery failed: ") + error.what());
  }
}

std::size_t AppEnvironment::removeUnreferencedAttachments(const NoteStore& store) {
  std::size_t removed = 0;
  try {
    removed = AttachmentSweep::sweepUnreferencedAttachments(store);
  } catch (const std::exception& error) {
    appLog().error(std::string("launch: unreferenced attachments not swept: ") + error.what());
    // A sweep that threw reports 0, even if it had removed some files before it stopped.
    return 0;
  }
  if (removed > 0) {
    appLog().notice("launch: " + std::to_string(removed) +
                    " unreferenced attachment file(s) removed");
  }
  return removed;
}

// ---- voice recordings

void AppEnvironment::recoverVoiceRecordings() {
  // Noted before the work starts, so the step is on record even when the recovery fails.
  launchSteps_.push_back(LaunchStep::voiceRecordings);
  try {
    const std::int64_t attached = voiceRecordings_.recover(
        store_, AttachmentStore(paths_, database_), paths_.recordingsURL());
    if (attached > 0) {
      appLog().notice("voice recording recovery: " + std::to_string(attached) +
                      " recording(s) attached");
    }
  } catch (...) {
    appLog().error("voice recording recovery failed: " +
                   privacyErrorCode(std::current_exception()));
  }
}

// ---- journals

std::vector<fs::path> AppEnvironment::unreplayedJournalFiles() const {
  std::vector<std::string> names = namesIn(paths_.journalURL());
  std::erase_if(names, [](const std::string& name) {
    // The marker may stand anywhere in the name, so n1.jsonl.unreplayed and n1.jsonl.unreplayed-2
    // are both kept. Sorting then gives a fixed order, which the directory listing does not.
    return name.find(".jsonl.unreplayed") == std::string::npos;
  });
  std::sort(names.begin(), names.end());
  std::vector<fs::path> files;
  for (const auto& name : names) files.push_back(paths_.journalURL() / name);
  return files;
}

// Keeps only files that appeared since `before` was taken: with {a} before and {a, b} now, the
// list is {b}. The list is cleared first, so it describes the latest replay alone.
void AppEnvironment::recordJournalsMovedAside(const std::set<fs::path>& before) {
  journalsMovedAsideAtLaunch_.clear();
  for (auto& file : unreplayedJournalFiles()) {
    if (!before.count(file)) journalsMovedAsideAtLaunch_.push_back(std::move(file));
  }
}

void AppEnvironment::finishConfirmedQuarantineMoves() {
  const fs::path quarantine = paths_.root / "Recovery" / "Quarantine";
  std::error_code error;
  // The status is that of the entry itself, not of a link's target. Without a quarantine folder
  // there is nothing to finish.
  if (!fs::exists(fs::symlink_status(quarantine, error))) return;
  std::vector<fs::path> unfinished;
  for (fs::directory_iterator it(quarantine, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& entry = it->path();
    // A receipt without the completed marker is a confirmed move that was cut short. An entry with
    // no receipt was not confirmed and is left as it is; one with both is done.
    if (!pathExistsNoFollow(entry / std::string(JournalQuarantine::kReceiptName))) continue;
    if (pathExistsNoFollow(entry / std::string(JournalQuarantine::kCompletedName))) continue;
    unfinished.push_back(entry);
  }
  // An error ends the loop just as the last entry does, so it is checked here, before a partial
  // list could pass for the whole.
  if (error) throw FileError("list", quarantine, error.value());
  // Only a move that is still to finish waits for the sessions: with none, an open editor is
  // nothing to report.
  if (unfinished.empty()) return;
  if (!sessions_.empty()) {
    throw JournalVariantRecovery::Failure(JournalVariantRecovery::Failure::Kind::unavailable);
  }
  // If one move throws, the entries after it still lack their completed marker and are found again
  // on the next run.
  for (const auto& entry : unfinished) {
    JournalQuarantine::resumeConfirmation(JournalQuarantine::openConfirmation(paths_.root, entry),
                                          store_);
  }
}

// Replays the journals of plain notes (false) or of locked notes (true), so locked ones can have a
// pass of their own. The unreplayed files are listed before anything else, because both the
// replays and the recovery run may add to them, and the comparison at the end has to cover both.
void AppEnvironment::replayJournals(bool lockedOnly) {
  const std::vector<fs::path> unreplayed = unreplayedJournalFiles();
  const std::set<fs::path> before(unreplayed.begin(), unreplayed.end());
  try {
    finishConfirmedQuarantineMoves();
  } catch (const std::exception&) {
    appLog().notice("A confirmed recovery file move needs to finish");
  }

  constexpr std::string_view kJournalSuffix = ".jsonl";
  for (const auto& name : namesIn(paths_.journalURL())) {
    // The name must end in the suffix: n1.jsonl gives the note id n1, while n1.jsonl.unreplayed is
    // passed over.
    if (!name.ends_with(kJournalSuffix)) continue;
    const std::string noteId = name.substr(0, name.size() - kJournalSuffix.size());
    std::error_code error;
    const auto size = fs::file_size(paths_.journalURL() / name, error);
    // An empty journal, or one whose size cannot be read, is skipped without opening a session.
    if (error || size < 1) continue;
    if (sessions_.count(noteId)) continue;  // the live session owns its journal
    const std::optional<Note> note = noteOrNothing(noteId);
    // Journals without a note are the recovery run's business.
    if (!note || note->isLocked != lockedOnly) continue;

    std::shared_ptr<NoteSession> session;
    try {
      // Registered like every session, but never kept among the open ones.
      session = startSession(noteId, note);
      // The flush commits what the opening took from the journal. Only after it succeeds is an
      // earlier failure mark for the note removed.
      session->flush();
      forgetSession(*session);
      existingReplayFailureIDs_.erase(noteId);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      // Still null when the opening itself threw. Otherwise the listener entries must go before
      // the session is destroyed, because they are filed under its address.
      if (session) forgetSession(*session);
      // A journal that is merely waiting is not marked as failed and will be tried again by a
      // later replay.
      if (journalWaits(failure)) continue;
      existingReplayFailureIDs_.insert(noteId);
      appLog().error("journal replay of note " + noteId + " failed: " + privacyErrorCode(failure));
    }
  }

  // Runs after the loop because it is handed the failure ids collected there.
  runJournalRecovery();
  recordJournalsMovedAside(before);
}

// ---- journal recovery runs

std::map<std::string, std::vector<std::string>> AppEnvironment::groupQuarantineFiles(
    const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& name : names) {
    // Cuts the name at .jsonl and then at .base, so the files of one note share a key:
    // n1.jsonl.unreplayed and n1.base.jsonl both land under n1. A name with neither part is its
    // own key.
    std::string key = name.substr(0, name.find(".jsonl"));
    key = key.substr(0, key.find(".base"));
    groups[key].push_back(name);
  }
  return groups;
}

void AppEnvironment::runJournalRecovery() {
  // Sessions of notes deleted elsewhere must not pass for live ones.
  closeSessionsOfDeletedNotes();
  // Held for the whole run, since the coordinator gets only the raw pointer. It is null while the
  // vault is closed.
  const std::shared_ptr<LockedNoteAccess> access = vault_->access();
  JournalRecoveryCoordinator::Report report;
  try {
    report = JournalRecoveryCoordinator::run(
        store_, access.get(), NoteSessionRegistry::liveNoteIDs(paths_.journalURL()),
        existingReplayFailureIDs_, allowSealedJournalMoveAside_);
  } catch (...) {
    // Without a report it is unknown what is still unsaved, so recovery counts as uncommitted. The
    // lists of the previous run stay in place.
    journalRecoveryUncommitted_ = true;
    appLog().error("journal recovery could not run: " + privacyErrorCode(std::current_exception()));
    return;
  }
  // Reached only with a complete report, so these fields all describe the same run. Each replaces
  // its old value rather than adding to it, and a problem that has been solved drops out.
  recoveredSingleJournals_ = std::move(report.singles);
  recoveredVariantGroups_ = std::move(report.variants);
  variantQuarantineFiles_ = groupQuarantineFiles(report.quarantineFiles);
  keyUnavailableJournalFiles_ =
      std::set<std::string>(report.keyUnavailableFiles.begin(), report.keyUnavailableFiles.end());
  journalKeyState_ = report.keyState;
  variantRetryNoteIDs_ = std::move(report.failedSourceIDs);
  markerMoveNames_ = std::move(report.markerMoves);
  journalRecoveryUncommitted_ = report.hasUncommittedRecovery;
}

}  // namespace kivo
