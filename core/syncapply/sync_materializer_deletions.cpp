// Pulled deletions of notes, many to a write transaction.
#include <chrono>
#include <set>

#include "sync/sync_inbox.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

bool SyncMaterializer::isNoteDeletion(const SyncEntity& entity) noexcept {
  return entity.mutation.entityType == SyncEntityType::note && entity.mutation.tombstone &&
         entity.mutation.ciphertext.has_value();
}

bool SyncMaterializer::isDirty(Connection& c, const std::string& noteId) {
  return c
      .selectOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='note' AND localId=?)", noteId)
      .value_or(false);
}

std::vector<std::optional<SyncApplyResult>> SyncMaterializer::applyNoteDeletions(
    const std::vector<SyncEntity>& entities, const std::shared_ptr<LockedNoteAccess>& access,
    std::stop_token stop) const {
  NewNotes batch;
  batch.results.resize(entities.size());
  std::set<std::string> taken;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    throwIfCancelled(stop);
    if (!isNoteDeletion(entities[i])) continue;
    try {
      SyncEntity checked = SyncInbox::roundTrip(entities[i]).second;
      const std::string& id = checked.mutation.entityId;
      // A second deletion of one note would be decided against the shadow the first replaces.
      if (!taken.insert(id).second) continue;
      NewNotes::Note note{i, checked, std::nullopt, {}, std::nullopt, std::nullopt};
      // The shadow's revision is stored beside it: a note's shadow is read whole only to
      // be compared and, for a note changed here, opened.
      const bool older = database_.read([&](Connection& c) {
        const std::optional<std::int64_t> revision = c.selectOne<std::int64_t>(
            "SELECT serverRevision FROM sync_shadow WHERE entityType='note' AND entityId=?", id);
        if (!revision || *revision >= checked.revision) return false;
        note.shadow = shadowWireEntity(checked, c);
        note.baseUnread = !isDirty(c, id);
        return note.shadow.has_value();
      });
      if (!older) continue;
      // The deletion's proof, checked as apply checks it.
      (void)reader_.read(checked, stop);
      if (!note.baseUnread) {
        const SyncRemoteValue base = reader_.readTaken(SyncEntity::fromWire(*note.shadow), stop);
        if (const auto* payload = std::get_if<SyncNotePayload>(&base.value))
          note.base = *payload;
        else if (!std::holds_alternative<SyncRemoteValue::Deleted>(base.value))
          continue;
      }
      batch.notes.push_back(std::move(note));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // Left to its own apply, which meets the same fault and handles it.
    }
  }
  return commitNewNotes(std::move(batch), access, stop);
}

std::optional<SyncApplyResult> SyncMaterializer::keepLockOverDeletion(
    Connection& c, const SyncEntity& entity, const std::optional<SyncNotePayload>& remote,
    const std::optional<SyncNotePayload>& base, const NotesKey& access, NoteApplyPlan& plan) const {
  SyncNoteMergeResult& merge = plan.merge;
  // An open edit here kept over the deletion: a conflict that keeps it over the version this
  // library took, or the note here as it is over a deletion this library took before (both
  // sides deleted since, the merge has no ancestor to weigh it against).
  std::optional<SyncNotePayload>* editKept = nullptr;
  if (merge.kind == SyncNoteMergeResult::Kind::conflict && merge.local && !merge.local->isLocked &&
      !merge.remoteCopy)
    editKept = &merge.local;
  else if (merge.kind == SyncNoteMergeResult::Kind::merged && merge.merged &&
           !merge.merged->isLocked)
    editKept = &merge.merged;
  // A deletion of a note unchanged here comes without the note, which is read only for a
  // deletion of a locked version.
  const bool trashed = merge.kind == SyncNoteMergeResult::Kind::merged && !merge.merged &&
                       !(plan.local && plan.local->isLocked);
  // An unlock here of a version locked before opened the note on purpose.
  if (remote || !(editKept || trashed) || (base && base->isLocked)) return std::nullopt;
  // The proof is opened again only here, where nothing else reads what it says.
  const SyncRemoteValue deletion = reader_.read(entity);
  const auto* deleted = std::get_if<SyncRemoteValue::Deleted>(&deletion.value);
  if (!deleted || !deleted->locked) return std::nullopt;
  if (trashed && !plan.local) {
    plan.local = SyncNotePayload::load(entity.mutation.entityId, true, c);
    if (!plan.local || plan.local->isLocked) return std::nullopt;
  }
  if (!access.hasAccess) {
    c.execute("UPDATE sync_inbox SET waitingForUnlock=1 WHERE sequence=?", entity.sequence);
    return SyncApplyResult::waitingForUnlock;
  }
  plan.key = access.require();
  if (editKept) {
    *editKept = SyncLockedNoteMerge::sealedOpenEdit(**editKept, *plan.key);
    return std::nullopt;
  }
  SyncNotePayload sealed = SyncLockedNoteMerge::sealedOpenEdit(*plan.local, *plan.key);
  if (sealed.location != "trash") {
    sealed.location = "trash";
    sealed.trashedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  }
  merge.merged = std::move(sealed);
  plan.sealedInTrash = true;
  return std::nullopt;
}

}  // namespace kivo
