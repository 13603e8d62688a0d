// The actions behind the journal-recovery review: each acts only on what the user saw, and only
// while no open session uses the files.
#include <algorithm>

#include "backup/backup_error.h"
#include "environment/app_environment.h"
#include "quarantine/note_password_reset_intent.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/missing_journal_recovery.h"

namespace kivo {

namespace {

[[noreturn]] void refuse() {
  throw JournalVariantRecovery::Failure(JournalVariantRecovery::Failure::Kind::changed);
}

bool sameItem(const JournalRecoveryCoordinator::Single& a,
              const JournalRecoveryCoordinator::Single& b) {
  return a.sourceID == b.sourceID && a.suffix == b.suffix && a.note.id == b.note.id;
}

std::vector<std::string> noteIds(const std::vector<Note>& notes) {
  std::vector<std::string> ids;
  for (const auto& note : notes) ids.push_back(note.id);
  return ids;
}

bool sameGroup(const JournalRecoveryCoordinator::Variants& a,
               const JournalRecoveryCoordinator::Variants& b) {
  return a.sourceID == b.sourceID && noteIds(a.notes) == noteIds(b.notes);
}

}  // namespace

void AppEnvironment::revealRecoveredNote(const JournalRecoveryCoordinator::Single& item) {
  const bool listed = std::any_of(recoveredSingleJournals_.begin(), recoveredSingleJournals_.end(),
                                  [&](const auto& candidate) { return sameItem(candidate, item); });
  if (!listed) refuse();
  const std::optional<Note> note = store_.note(item.note.id);
  if (!note || note->deletedAt) refuse();
  if (onRevealRecoveredNote) onRevealRecoveredNote(note->id);
}

void AppEnvironment::retireRecoveredJournal(const JournalRecoveryCoordinator::Single& item) {
  if (sessions_.count(item.sourceID)) refuse();
  if (store_.note(item.sourceID)) refuse();
  const bool listed = std::any_of(recoveredSingleJournals_.begin(), recoveredSingleJournals_.end(),
                                  [&](const auto& candidate) { return sameItem(candidate, item); });
  if (!listed) refuse();
  const std::shared_ptr<LockedNoteAccess> access = vault_->access();
  const std::optional<Note> recovered = store_.note(item.note.id);
  // A recovered note the user already deleted keeps its pair for the next recovery run.
  if (recovered && !recovered->deletedAt) {
    MissingJournalRecovery::retire(item.retirement, access.get());
  }
  replayJournals(/*lockedOnly=*/access != nullptr);
}

void AppEnvironment::retireRecoveredVariants(const JournalRecoveryCoordinator::Variants& group) {
  if (sessions_.count(group.sourceID)) refuse();
  const bool listed =
      std::any_of(recoveredVariantGroups_.begin(), recoveredVariantGroups_.end(),
                  [&](const auto& candidate) { return sameGroup(candidate, group); });
  if (!listed) refuse();
  const std::shared_ptr<LockedNoteAccess> access = vault_->access();
  JournalVariantRecovery::retire(group.retirement, store_, access.get());
  replayJournals(/*lockedOnly=*/access != nullptr);
}

AppEnvironment::VariantQuarantinePlan AppEnvironment::planVariantQuarantine(
    const std::string& noteId) {
  if (sessions_.count(noteId)) refuse();
  const auto found = variantQuarantineFiles_.find(noteId);
  if (found == variantQuarantineFiles_.end() || found->second.empty()) refuse();
  VariantQuarantinePlan plan;
  plan.noteId = noteId;
  plan.files = found->second;
  plan.selection = JournalQuarantine::planVariant(paths_.root, plan.files);
  plan.includesUnavailableKeyFiles = std::any_of(
      plan.files.begin(), plan.files.end(),
      [this](const std::string& name) { return keyUnavailableJournalFiles_.count(name); });
  return plan;
}

AppEnvironment::VariantQuarantinePlan AppEnvironment::planMarkerMove(
    const std::string& markerName) {
  if (std::find(markerMoveNames_.begin(), markerMoveNames_.end(), markerName) ==
      markerMoveNames_.end()) {
    refuse();
  }
  VariantQuarantinePlan plan;
  plan.noteId = markerName;
  plan.files = {markerName};
  plan.selection = JournalQuarantine::makeSelection(store_, markerName);
  return plan;
}

std::filesystem::path AppEnvironment::quarantineJournalFiles(const VariantQuarantinePlan& plan) {
  // The checks below must see the state as it is now, not as it was shown.
  runJournalRecovery();
  if (sessions_.count(plan.noteId)) refuse();
  const auto found = variantQuarantineFiles_.find(plan.noteId);
  const bool currentGroup = found != variantQuarantineFiles_.end() && found->second == plan.files;
  const bool currentMarker = plan.files == std::vector<std::string>{plan.noteId} &&
                             std::find(markerMoveNames_.begin(), markerMoveNames_.end(),
                                       plan.noteId) != markerMoveNames_.end();
  if (!currentGroup && !currentMarker) refuse();
  const std::filesystem::path folder = JournalQuarantine::moveToQuarantine(plan.selection, store_);
  if (JournalVariantRecovery::abortedMarkerFiles(plan.noteId, store_).empty()) {
    JournalVariantRecovery::removeAbortedMarker(plan.noteId, store_);
  }
  existingReplayFailureIDs_.erase(plan.noteId);
  replayJournals(/*lockedOnly=*/vault_->access() != nullptr);
  return folder;
}

void AppEnvironment::prepareNotePasswordReset(const MissingJournalRecovery::ResetDiscardPlan& plan,
                                              const std::function<void()>& afterPair) {
  if (voiceCaptureBusy()) throw BackupError(BackupError::Kind::pendingFiles);
  std::vector<MissingJournalRecovery::DiscardToken> tokens;
  for (const auto& item : plan.items) tokens.push_back(item.token);
  MissingJournalRecovery::prepareDiscard(tokens, store_, plan.sessionFence);
  for (const auto& noteId : plan.affectedNoteIDs()) {
    const auto found = sessions_.find(noteId);
    // Their unsaved text cannot be kept under the new key; the editors reopen the notes.
    if (found != sessions_.end()) discardSession(std::shared_ptr<NoteSession>(found->second));
  }
  if (!tokens.empty()) NotePasswordResetIntent::record(tokens, store_);
  try {
    for (const auto& token : tokens) {
      MissingJournalRecovery::discard(token, store_);
      if (afterPair) afterPair();
    }
  } catch (...) {
    // The user sees this failure; nothing more goes behind their back at the next launch.
    try {
      NotePasswordResetIntent::clear(store_);
    } catch (...) {
    }
    throw;
  }
  NotePasswordResetIntent::clear(store_);
  runJournalRecovery();
}

}  // namespace kivo
