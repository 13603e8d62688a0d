// Pulled deletions of notes, many to a write transaction.
#include <set>

#include "sync/sync_inbox.h"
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

}  // namespace kivo
