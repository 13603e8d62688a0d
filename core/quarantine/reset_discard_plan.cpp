// The parts of a notes-password reset's discard that consult the open note sessions; the rest
// of the discard lives with journal recovery.

#include <algorithm>
#include <set>

#include "backup/backup_error.h"
#include "db/note.h"
#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "recovery/missing_journal_recovery.h"
#include "recovery/missing_journal_support.h"
#include "recovery/variant_recovery_support.h"
#include "session/note_session_registry.h"

namespace fs = std::filesystem;

namespace kivo {

using namespace detail;

namespace {

[[noreturn]] void failPendingFiles() { throw BackupError(BackupError::Kind::pendingFiles); }

// Each call is a read of its own, so a row can appear after the answer; prepareDiscard checks
// again inside its write.
bool rowExists(const NoteStore& store, const std::string& noteId) {
  return store.db().read([&](Connection& c) { return Note::fetchOne(c, noteId).has_value(); });
}

}  // namespace

// Collects the journal pairs without a note row, then the rowless locked notes whose unsaved text
// has no file with content, and fences both sets. Removes nothing itself.
MissingJournalRecovery::ResetDiscardPlan MissingJournalRecovery::makeResetDiscardPlan(
    const NoteStore& store) {
  const fs::path folder = variantJournalFolder(store);
  ResetDiscardPlan plan;
  for (const auto& pair : candidates(folder)) {
    // A live note's journal still holds edits that need the password to be saved.
    if (rowExists(store, pair.noteId)) failPendingFiles();
    plan.items.push_back({pair.noteId, pair.suffix,
                          discardTokenOfListedPair(pair.noteId, pair.suffix, folder, store)});
  }
  const auto names = listFolderNames(folder);

  std::set<std::string> itemIDs;
  std::set<std::string> journalNames;
  for (const auto& item : plan.items) {
    itemIDs.insert(item.noteID);
    journalNames.insert(item.noteID + ".jsonl" + item.suffix);
  }
  for (const auto& id : NoteSessionRegistry::lockedNotesWithUnsavedText(folder)) {
    if (itemIDs.contains(id) || rowExists(store, id)) continue;
    for (const auto& name : names) {
      // The prefix match takes in every suffix, so with id n1 an n1.base.old that holds bytes
      // stops the plan just as n1.jsonl would.
      if ((name.starts_with(id + ".jsonl") || name.starts_with(id + ".base")) &&
          NotePrivacy::holdsBytes(folder / name))
        failPendingFiles();
    }
    plan.ramOnlyNoteIDs.push_back(id);
  }
  // A plan with nothing to discard is refused too, so a returned plan is never empty.
  if (plan.items.empty() && plan.ramOnlyNoteIDs.empty()) failPendingFiles();

  // Any other journal with content is unsaved work the reset would strand.
  for (const auto& name : names) {
    // Exempt by exact name only: with just n1.jsonl planned, an n1.jsonl.old that holds bytes
    // still fails.
    if (name.find(".jsonl") != std::string::npos && !journalNames.contains(name) &&
        NotePrivacy::holdsBytes(folder / name))
      failPendingFiles();
  }

  std::set<std::string> fenced = itemIDs;
  fenced.insert(plan.ramOnlyNoteIDs.begin(), plan.ramOnlyNoteIDs.end());
  plan.sessionFence = NoteSessionRegistry::fence(folder, fenced);
  return plan;
}

void MissingJournalRecovery::prepareDiscard(const std::vector<DiscardToken>& tokens,
                                            const NoteStore& store, const NoteSessionFence& fence) {
  const fs::path folder = variantJournalFolder(store);
  store.write([&](Connection& c) {
    // Taken again for the same ids: a difference means a session changed since the plan was made.
    if (NoteSessionRegistry::fence(folder, fence.noteIDs) != fence)
      throw NoteSessionFenceError::stale();
    for (const auto& token : tokens) {
      requireTokenOf(token, store);
      validateDiscardMarker(token.marker, c);
      requireUntouchedPair(token.marker, token.directory);
    }
    // Notes held only in memory have no token, so this is the check that catches a row made for
    // them since the plan.
    for (const auto& id : fence.noteIDs)
      if (Note::fetchOne(c, id)) failChanged();
    // Comes after every check, so a throw above leaves the sessions as they were.
    NoteSessionRegistry::invalidateIfCurrent(folder, fence.noteIDs, fence);
  });
}

}  // namespace kivo
