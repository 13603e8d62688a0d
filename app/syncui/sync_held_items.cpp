// The held changes the Sync tab offers a way out of, and which way.

#include "sync/sync_queue.h"
#include "syncui/sync_controller.h"

namespace kivo {

namespace {

// What the tab calls the held entity, as this library has it, else as the pulled version does.
std::string heldName(Connection& c, const SyncHeldEntity& entity) {
  const auto noteName = [&](const std::string& noteId) -> std::optional<std::string> {
    auto row = c.prepare("SELECT title,isLocked FROM note WHERE id=?");
    row.bindAll(noteId);
    if (!row.step()) return std::nullopt;
    if (row.column<bool>("isLocked")) return "A locked note";
    const std::string title = row.column<std::string>("title");
    return title.empty() ? "Untitled" : title;
  };
  const auto localOf = [&](const char* type) {
    return c.selectOne<std::string>(
        "SELECT localId FROM sync_entity_state WHERE entityType=? AND entityId=?", type,
        entity.entityId);
  };
  switch (entity.entityType) {
    case SyncEntityType::note:
      if (const auto name = noteName(entity.entityId)) return *name;
      return entity.title.value_or("A note from another device");
    case SyncEntityType::attachment: {
      auto row = c.prepare("SELECT filename,noteId FROM attachment WHERE id=?");
      row.bindAll(entity.entityId);
      if (!row.step()) return "An attachment";
      const auto note = noteName(row.column<std::string>("noteId"));
      // A locked note's file names are its own.
      if (note == std::optional<std::string>("A locked note")) return "An attachment of a locked note";
      return row.column<std::string>("filename") + (note ? " in " + *note : "");
    }
    case SyncEntityType::tagPreference: {
      const auto path = c.selectOne<std::string>(
          "SELECT t.displayPath FROM sync_entity_state s JOIN tag t ON t.id=s.localId WHERE "
          "s.entityType='tagPreference' AND s.entityId=?",
          entity.entityId);
      return path ? "#" + *path : "A tag\u2019s settings";
    }
    case SyncEntityType::setting:
      if (const auto key = localOf("setting")) return "The setting " + *key;
      return "A setting";
    case SyncEntityType::externalRef:
      return "An import link";
    case SyncEntityType::keyBundle:
      return "The notes password";
  }
  return "An item";
}

}  // namespace

std::vector<SyncController::HeldItem> SyncController::heldItemsOf(
    const AppDatabase& database, const std::vector<SyncHeldEntity>& held) {
  std::vector<HeldItem> items;
  if (held.empty()) return items;
  const SyncQueue queue(database);
  for (const SyncHeldEntity& entity : held) {
    // Its way out is the separate recovery library the tab offers; for a notes password that
    // did not pass its check here or a version locked with another, typing that password: this
    // computer's own password, or its open version, never goes over it.
    if (entity.reason == SyncHeldEntity::Reason::otherNotesKey || waitsForNotesPassword(entity))
      continue;
    // A version of this computer's goes over one it cannot read or an older one; an item that
    // takes another's place here is no version of it to send, and neither goes one over a
    // version that needs a picture this computer let go, which may be a lock made elsewhere.
    const bool own = entity.reason != SyncHeldEntity::Reason::collision &&
                     entity.reason != SyncHeldEntity::Reason::waitsForPictureGone &&
                     entity.entityType != SyncEntityType::keyBundle &&
                     queue.hasLocal(entity.entityType, entity.entityId);
    HeldItem item{entity.entityType, entity.entityId, {}, false,
                  own ? HeldItem::Way::sendLocal : HeldItem::Way::setAside};
    database.read([&](Connection& c) {
      item.name = heldName(c, entity);
      item.keepSeparate = own && entity.entityType == SyncEntityType::note &&
                          !c.selectOne<bool>("SELECT isLocked FROM note WHERE id=?", entity.entityId)
                               .value_or(true);
    });
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kivo
