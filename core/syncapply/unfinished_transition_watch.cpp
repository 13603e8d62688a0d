#include "syncapply/unfinished_transition_watch.h"

#include <utility>

#include "backup/backup_error.h"
#include "crypto/note_privacy_error.h"

namespace kivo {

std::vector<SyncUnfinishedTransition> UnfinishedTransitionWatch::note(
    const std::vector<BackupPackage::UnfinishedTransition>& unfinished) {
  using Cause = SyncUnfinishedTransition::Cause;
  const auto causeOf = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const BackupError& e) {
      if (e.kind() == BackupError::Kind::pendingEdits) return Cause::unsavedEdits;
    } catch (const NotePrivacyError& e) {
      if (e.kind() == NotePrivacyError::Kind::pendingEdits) return Cause::unsavedEdits;
    } catch (...) {
    }
    return Cause::workInProgress;
  };
  std::vector<SyncUnfinishedTransition> told;
  std::set<std::string> now;
  for (const BackupPackage::UnfinishedTransition& transition : unfinished) {
    now.insert(transition.noteId);
    if (before_.contains(transition.noteId))
      told.push_back({transition.noteId, transition.targetLocked, causeOf(transition.cause)});
  }
  before_ = std::move(now);
  return told;
}

void UnfinishedTransitionWatch::dropFinished(std::vector<SyncUnfinishedTransition>& told,
                                             const AppDatabase& database) {
  std::erase_if(told, [&](const SyncUnfinishedTransition& transition) {
    return !database.read([&](Connection& c) {
      return c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
                               transition.noteId);
    }).value_or(false);
  });
}

}  // namespace kivo
