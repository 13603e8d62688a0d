/*
 * Remembers the note ids of the previous call and reports a transition when its note is listed in
 * two calls in a row, with a cause sorted out from the exception it carries. The list can later be
 * thinned against the privacy_transition table, once other work may have finished some of them.
 * The ids live in memory, so a new watch reports nothing on its first call.
 */
#include "syncapply/unfinished_transition_watch.h"

#include <sqlite3.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "backup/backup_error.h"
#include "crypto/note_privacy_error.h"
#include "db/database_error.h"
#include "foundation/durable_file.h"

namespace kivo {

std::vector<SyncUnfinishedTransition> UnfinishedTransitionWatch::note(
    const std::vector<BackupPackage::UnfinishedTransition>& unfinished) {
  using Cause = SyncUnfinishedTransition::Cause;
  // What the writer reported: the disk's room and the Backups folder's permission are the
  // person's to mend, and reopening the application mends neither.
  const auto fileCause = [](int code, bool backup) -> std::optional<Cause> {
    if (code == ENOSPC || code == EDQUOT) return Cause::diskFull;
    // Outside a backup, EACCES gives no cause here and ends as workInProgress.
    if (backup && (code == EACCES || code == EPERM || code == EROFS))
      return Cause::backupsUnwritable;
    return std::nullopt;
  };
  const auto causeOf = [&](const BackupPackage::UnfinishedTransition& transition) {
    const bool backup = transition.cause != transition.error;
    try {
      std::rethrow_exception(transition.cause);
    } catch (const FileError& e) {
      if (const auto cause = fileCause(e.code(), backup)) return *cause;
    } catch (const DatabaseError& e) {
      if (e.code() == SQLITE_FULL) return Cause::diskFull;
    } catch (const std::system_error& e) {
      // Only in the generic category are the values errno numbers that fileCause can compare.
      if (e.code().category() == std::generic_category())
        if (const auto cause = fileCause(e.code().value(), backup)) return *cause;
    } catch (const BackupError& e) {
      if (e.kind() == BackupError::Kind::pendingEdits) return Cause::unsavedEdits;
    } catch (const NotePrivacyError& e) {
      if (e.kind() == NotePrivacyError::Kind::pendingEdits) return Cause::unsavedEdits;
    } catch (...) {
    }
    // Also reached when a handler matched but its code or kind named no cause.
    return Cause::workInProgress;
  };
  std::vector<SyncUnfinishedTransition> told;
  std::set<std::string> now;
  for (const BackupPackage::UnfinishedTransition& transition : unfinished) {
    now.insert(transition.noteId);
    if (before_.contains(transition.noteId))
      told.push_back({transition.noteId, transition.targetLocked, causeOf(transition)});
  }
  // Replaced after the loop, which still reads the old set, and not merged: with calls {A}, {},
  // {A}, the third reports nothing.
  before_ = std::move(now);
  return told;
}

void UnfinishedTransitionWatch::dropFinished(std::vector<SyncUnfinishedTransition>& told,
                                             const AppDatabase& database) {
  std::erase_if(told, [&](const SyncUnfinishedTransition& transition) {
    // One read per entry; a row still there keeps it.
    return !database.read([&](Connection& c) {
      return c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
                               transition.noteId);
    }).value_or(false);
  });
}

}  // namespace kivo
