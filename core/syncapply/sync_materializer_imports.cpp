/*
 * Settles the case where a pulled import reference names one note while the same source and
 * external id already point at another note here. Either the local note is folded into the pulled
 * one, or both stay, the local one is marked as in conflict, and the reference goes to one owner.
 * Folding deletes a note, so it needs sync to be off, equal content and files, and a local note
 * with no sync rows and no journal content. The remaining methods drain queued file cleanup and
 * finish interrupted staging and backup work.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "backuppackage/backup_package.h"
#include "foundation/durable_file.h"
#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"
#include "store/note_file_cleanup.h"
#include "sync/sync_queue_error.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Takes the same note id four times, once per table; a row in any one of them makes the result 0.
constexpr const char* kNeverSyncedSQL =
    "SELECT NOT EXISTS(SELECT 1 FROM sync_entity_state WHERE entityType='note' AND localId=?)\n"
    "  AND NOT EXISTS(SELECT 1 FROM sync_outbox WHERE entityType='note' AND localId=?)\n"
    "  AND NOT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?)\n"
    "  AND NOT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)";

// A journal that is absent makes file_size report an error, which counts as no bytes, just like an
// empty file.
bool holdsJournalBytes(const fs::path& journal) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(journal, error);
  return !error && size > 0;
}

bool hasUnreplayedJournal(const fs::path& folder, const std::string& noteId) {
  // The dot keeps one id from matching a longer one: "n1." accepts "n1.unreplayed-2" but not
  // "n12.unreplayed".
  const std::string prefix = noteId + ".";
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.find(".unreplayed") != std::string::npos) return true;
  }
  return false;
}

// Throws on anything but an array of strings, so a malformed list stops the merge before the note
// is deleted.
std::vector<std::string> decodeNoteIdList(const std::string& text) {
  const nlohmann::json json = parseSyncJSON(text);
  if (!json.is_array()) throw SyncDecodingError("a backup's note list is no list");
  std::vector<std::string> ids;
  for (const nlohmann::json& id : json) {
    if (!id.is_string()) throw SyncDecodingError("a backup's note list holds a non-text");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

// Copies neither text nor attachments: the caller must have found both notes equal first. What
// hangs on the local id is moved before its row is deleted.
void SyncMaterializer::mergeDuplicateInto(const std::string& localId, const std::string& remoteId,
                                          Connection& c) const {
  // View state the remote note already has wins; the local one only fills a gap.
  c.execute(
      "INSERT OR IGNORE INTO note_ui_state(noteId,foldState,selection,scrollTop)\n"
      "SELECT ?,foldState,selection,scrollTop FROM note_ui_state WHERE noteId=?",
      remoteId, localId);
  c.execute("UPDATE external_ref SET noteId=?,importedRevision=NULL WHERE noteId=?", remoteId,
            localId);
  // Read in full first, so that no open query walks the table while the loop below updates it.
  std::vector<std::pair<std::string, std::string>> catalog;
  {
    auto rows = c.prepare("SELECT id,plaintextNoteIds FROM backup_catalog");
    while (rows.step()) catalog.emplace_back(rows.columnText(0), rows.columnText(1));
  }
  for (const auto& [id, list] : catalog) {
    std::vector<std::string> ids = decodeNoteIdList(list);
    // The local id stays in the list and the remote one joins it: with local "b" and remote "a",
    // ["b"] becomes ["a","b"]. A list that already names the remote note is left alone.
    if (std::find(ids.begin(), ids.end(), localId) == ids.end() ||
        std::find(ids.begin(), ids.end(), remoteId) != ids.end())
      continue;
    ids.push_back(remoteId);
    std::sort(ids.begin(), ids.end());
    c.execute("UPDATE backup_catalog SET plaintextNoteIds=? WHERE id=?",
              nlohmann::json(ids).dump(), id);
  }
  c.execute("DELETE FROM note WHERE id=?", localId);
  // Runs after the delete, so a mark made before it or by it is gone too.
  c.execute("DELETE FROM sync_dirty WHERE entityType='note' AND localId=?", localId);
  NoteFileCleanup::queue(c, localId);
}

// Returns the reference to apply: the pulled one unchanged, or the local one when the local note
// stays owner. It may delete or mark the local note on the way.
SyncExternalRefPayload SyncMaterializer::resolveExternalRef(const SyncExternalRefPayload& payload,
                                                            const SyncEntity& entity,
                                                            Connection& c) const {
  if (!payload.noteId) return payload;
  const std::string& remoteId = *payload.noteId;
  const std::optional<std::string> found =
      c.selectOne<std::string>("SELECT noteId FROM external_ref WHERE source=? AND externalId=?",
                               payload.source, payload.externalId);
  if (!found || *found == remoteId) return payload;
  const std::string localId = *found;
  std::optional<SyncNotePayload> local = SyncNotePayload::load(localId, false, c);
  const std::optional<SyncNotePayload> remote = SyncNotePayload::load(remoteId, false, c);
  if (!local || !remote) return payload;

  const bool enabled =
      c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false);
  const bool journalBytes = holdsJournalBytes(paths_.journalURL() / (localId + ".jsonl"));
  const bool unreplayed = hasUnreplayedJournal(paths_.journalURL(), localId);
  const bool neverSynced =
      c.selectOne<bool>(kNeverSyncedSQL, localId, localId, localId, localId).value_or(false);

  // Takes the remote's id and attachment fields, so the comparison below tests everything else.
  // Attachment ids may differ for equal files, which haveSameAttachmentFiles compares by content.
  SyncNotePayload candidate = *local;
  candidate.id = remoteId;
  candidate.attachmentIds = remote->attachmentIds;
  candidate.attachmentNames = remote->attachmentNames;
  candidate.attachmentSnapshots = remote->attachmentSnapshots;

  // Both devices that sync pick the same owner: the smaller id.
  const std::string& smaller = std::min(remoteId, localId);
  std::string owner = remoteId;
  // With sync enabled the notes are never merged: for local "a1" and remote "b7" the owner is
  // "a1", whichever device decides. With sync off the remote note owns the reference, merged or
  // not.
  if (local->isLocked || remote->isLocked || candidate != *remote || enabled) {
    owner = enabled ? smaller : remoteId;
  } else if (neverSynced && !unreplayed && !journalBytes &&
             TextNormalization::isIdentical(local->text, remote->text) &&
             haveSameAttachmentFiles(localId, remoteId, c)) {
    mergeDuplicateInto(localId, remoteId, c);
    return payload;
  }

  // Recorded on the local note whichever note owns the reference, so both versions stay visible as
  // a pair.
  local->conflict = SyncConflictInfo{remoteId, entity.mutation.mutationId, entity.revision};
  storeConflictInfo(*local, c);
  markDirty(localId, false, c);
  if (owner == remoteId) return payload;
  // The reference stays with the local note and is sent again.
  const std::string key =
      c.selectOne<std::string>("SELECT json_array(?,?)", payload.source, payload.externalId)
          .value_or("");
  // The entry is built by hand just to address the row by its key; that row still names the local
  // note, as nothing here changed it.
  const std::optional<SyncLoadedPayload> loaded =
      SyncRemoteValue::loadLocal(SyncDirty{SyncEntityType::externalRef, key, 1, false}, c);
  if (!loaded) throw SyncProtocolError::invalidPayload("the local import link is gone");
  return syncPayloadFromJSON<SyncExternalRefPayload>(parseSyncJSON(loaded->json));
}

bool SyncMaterializer::haveSameAttachmentFiles(const std::string& a, const std::string& b,
                                               Connection& c) const {
  const auto rowsOf = [&](const std::string& noteId) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto statement = c.prepare(
        "SELECT filename,filenameKey FROM attachment WHERE noteId=? AND deletedAt IS NULL "
        "ORDER BY filenameKey");
    statement.bindAll(noteId);
    while (statement.step()) rows.emplace_back(statement.columnText(0), statement.columnText(1));
    return rows;
  };
  const auto first = rowsOf(a);
  const auto second = rowsOf(b);
  if (first.size() != second.size()) return false;
  // Any failure, such as an unreadable file or a refused name, counts as different, which keeps
  // both notes.
  try {
    SyncWire::validateIdentifier(a);
    SyncWire::validateIdentifier(b);
    for (std::size_t i = 0; i < first.size(); ++i) {
      // Both lists are sorted by key, so equal sets line up by index; the stored names themselves
      // may differ.
      if (first[i].second != second[i].second) return false;
      AttachmentFiles::validateFilename(first[i].first);
      AttachmentFiles::validateFilename(second[i].first);
      if (sha256OfFile(paths_.attachmentsURL() / a / first[i].first) !=
          sha256OfFile(paths_.attachmentsURL() / b / second[i].first))
        return false;
    }
    // Also compares files that no live row names, which the loop above does not see.
    return attachmentFolderDigests(a) == attachmentFolderDigests(b);
  } catch (const std::exception&) {
    return false;
  }
}

std::map<std::string, std::string> SyncMaterializer::attachmentFolderDigests(
    const std::string& noteId) const {
  SyncWire::validateIdentifier(noteId);
  const fs::path folder = paths_.attachmentsURL() / noteId;
  std::map<std::string, std::string> digests;
  struct stat status {};
  // lstat does not follow links, so a folder that is a symlink fails the directory check below. An
  // absent folder gives an empty map, equal to that of an empty folder.
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT) return digests;
    throw FileError("lstat", folder, errno);
  }
  if (!S_ISDIR(status.st_mode)) throw SyncQueueError::snapshotUnavailable();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // The symlink test is needed because is_regular_file follows links and would accept one
    // pointing at a file.
    if (entry.is_symlink() || !entry.is_regular_file()) throw SyncQueueError::snapshotUnavailable();
    digests[FilenameKey::make(entry.path().filename().string())] = sha256OfFile(entry.path()).first;
  }
  return digests;
}

// Every queued id is validated before the cleanup starts, so one bad id throws with no file
// touched. The inner block closes the query first.
void SyncMaterializer::runImportCleanup(Connection& c, const fs::path& root) {
  {
    auto rows = c.prepare("SELECT noteId FROM sync_import_cleanup");
    while (rows.step()) SyncWire::validateIdentifier(rows.columnText(0));
  }
  NoteFileCleanup::runSome(c, AppPaths{root}, 0, -1);
}

// Staging is recovered before the pending backup transitions are finished; those that could not be
// finished are returned to the caller.
std::vector<BackupPackage::UnfinishedTransition> SyncMaterializer::finishInterruptedWork(
    const AppDatabase& database, const AppPaths& paths) {
  AttachmentFiles(paths, database).recoverStaging();
  return BackupPackage(LibraryBackup{database, paths}).finishEachPendingTransition();
}

void SyncMaterializer::runImportCleanupTransaction() const {
  database_.write([&](Connection& c) { runImportCleanup(c, paths_.root); });
}

}  // namespace kivo
