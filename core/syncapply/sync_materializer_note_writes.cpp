// The write of a pulled note that meets a change here: a conflict that keeps both versions, or
// the merged version with the pictures it takes.

#include <algorithm>
#include <chrono>
#include <set>

#include "db/note_indexer.h"
#include "db/sync_schema.h"
#include "foundation/filename_key.h"
#include "parser/note_parser.h"
#include "store/note_rows.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

void SyncMaterializer::writeNoteConflict(Connection& c, const std::string& noteId,
                                         const NoteApplyPlan& plan, const Downloads& downloads,
                                         const AttachmentFiles& stagingFiles,
                                         std::vector<AttachmentFiles::Staged>& staged,
                                         std::vector<std::string>& locking) const {
  const SyncNoteMergeResult& merge = plan.merge;
  // The copy first: a locked copy of an edit here seals its files from the note, which a
  // lock kept over it is then released.
  if (merge.remoteCopy && !Note::fetchOne(c, merge.remoteCopy->id)) {
    writeNote(c, *merge.remoteCopy, downloads, true, plan.key, stagingFiles, staged, locking);
    markDirty(merge.remoteCopy->id, false, c);
  }
  if (plan.lockKept)
    writeNote(c, *merge.local, downloadsForNote(downloads, *merge.local), false, plan.key,
              stagingFiles, staged, locking);
  else if (merge.local)
    storeConflictInfo(*merge.local, c);
  // A picture of the version set aside in the copy lives on as the copy's own, and its removal
  // goes out, instead of it staying live at the service under a note that no longer lists it; a
  // device still holding it would name it in the note again, and the others, whose version of
  // it was taken and let go, would wait for it for good. So for one no row here took, and for
  // one whose own version came ahead of the set-aside version and put a row here that a locked
  // version kept here does not name in its sealed body: kept, that row would go out listed with
  // the note, live on the others under no name while let go here once the service removes it.
  if (merge.remoteCopy) {
    std::optional<std::vector<std::string>> named;
    if (merge.local && merge.local->isLocked && !plan.lockKept && plan.key)
      named = SyncLockedNoteMerge::open(*merge.local, *plan.key).note.attachmentIds;
    const auto lists = [](const std::vector<std::string>& ids, const std::string& id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    for (const DownloadedAttachment& d : downloads) {
      if (!d.entity || d.payload.noteId != noteId) continue;
      const bool noRow = !attachmentRowExists(c, d.payload.id) &&
                         (!merge.local || !lists(merge.local->attachmentIds, d.payload.id));
      const bool unnamed =
          !noRow && named && !lists(*named, d.payload.id) &&
          c.execute("DELETE FROM attachment WHERE id=? AND noteId=?", d.payload.id, noteId) == 1;
      if (noRow || unnamed) c.execute(dirtyUpsertStatement("attachment", "?", true), d.payload.id);
    }
  }
  // The version kept here goes out with the pictures its text links: a row of one that a
  // pulled deletion let go meanwhile (its note's deletion then lost) is live again with it, as
  // the others take it back.
  const std::set<std::string> linked =
      merge.local && !merge.local->isLocked
          ? NoteIndexer::linkedAttachmentKeys(NoteParser::metadata(merge.local->text))
          : std::set<std::string>{};
  for (const DownloadedAttachment& d : downloads) {
    if (!attachmentRowExists(c, d.payload.id)) continue;
    // By the name of the row here: a locked version pulled names only its sealed file.
    const std::optional<std::string> name = c.selectOne<std::string>(
        "SELECT filename FROM attachment WHERE id=? AND noteId=?", d.payload.id, noteId);
    if (name && linked.contains(FilenameKey::make(*name)))
      c.execute("UPDATE attachment SET deletedAt=NULL WHERE id=? AND noteId=?", d.payload.id,
                noteId);
    c.execute(
        "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
        "VALUES('attachment',?,1,0) ON CONFLICT(entityType,localId) DO UPDATE SET "
        "generation=generation+1",
        d.payload.id);
  }
  markDirty(noteId, !merge.local.has_value(), c);
}

void SyncMaterializer::writeMergedNote(Connection& c, const std::string& noteId,
                                       const std::optional<SyncNotePayload>& remote,
                                       const NoteApplyPlan& plan, const Downloads& downloads,
                                       const AttachmentFiles& stagingFiles,
                                       std::vector<AttachmentFiles::Staged>& staged,
                                       std::vector<std::string>& locking) const {
  const std::optional<SyncNotePayload>& kept = plan.merge.merged;
  if (kept && plan.sealedInTrash) {
    // The pictures sealed with it stay here as the note does: only those changed here go out.
    // Those the service has removed go out only once the note itself does again.
    const std::vector<std::string> unchanged =
        nlohmann::json::parse(
            c.selectOne<std::string>(
                 "SELECT json_group_array(id) FROM attachment a WHERE noteId=? AND NOT "
                 "EXISTS(SELECT 1 FROM sync_dirty d WHERE d.entityType='attachment' AND "
                 "d.localId=a.id)",
                 noteId)
                .value_or("[]"))
            .get<std::vector<std::string>>();
    writeNote(c, *kept, {}, false, plan.key, stagingFiles, staged, locking);
    c.execute(
        "DELETE FROM sync_dirty WHERE entityType='attachment' AND localId IN (SELECT value FROM "
        "json_each(?))",
        nlohmann::json(unchanged).dump());
  } else if (kept) {
    Downloads own = downloadsForNote(downloads, *kept);
    // A picture an open edit there added to a note locked here comes open: the write seals it.
    if (kept->isLocked && plan.key)
      for (const DownloadedAttachment& d : downloads)
        if (!d.payload.isLocked &&
            std::find(kept->attachmentIds.begin(), kept->attachmentIds.end(), d.payload.id) !=
                kept->attachmentIds.end() &&
            std::none_of(own.begin(), own.end(),
                         [&](const auto& o) { return o.payload.id == d.payload.id; }))
          own.push_back(d);
    writeNote(c, *kept, own, false, plan.key, stagingFiles, staged, locking);
    for (const DownloadedAttachment& d : downloads) {
      const bool used = std::any_of(own.begin(), own.end(),
                                    [&](const auto& o) { return o.payload.id == d.payload.id; });
      if (!used && attachmentRowExists(c, d.payload.id))
        c.execute(dirtyUpsertStatement("attachment", "?", false), d.payload.id);
    }
  } else {
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    c.execute(
        "UPDATE note SET location='trash', trashedAt=?, revision=revision+1\n"
        "WHERE id=? AND location!='trash'",
        Timestamp(now), noteId);
  }
  if (plan.sealedInTrash || SyncNoteMerge::equal(kept, remote))
    c.execute("DELETE FROM sync_dirty WHERE entityType='note' AND localId=?", noteId);
  else
    markDirty(noteId, !kept.has_value(), c);
}

}  // namespace kivo
