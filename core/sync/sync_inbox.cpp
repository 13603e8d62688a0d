/*
 * Stores entities pulled from the sync service in sync_inbox under their server sequence, and
 * reads them back in that order. A page is checked and encoded first, then written in one database
 * write together with the cursor it advances. Pages and single entities share one row-storing
 * step, which accepts a repeat of the same entity and refuses a different one under a taken
 * sequence. Entities the shadow already settles are left out of a page's rows, yet the cursor
 * still passes them.
 */
#include "sync/sync_inbox.h"

#include <algorithm>

#include "sync/sync_queue_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

SyncInboxError SyncInboxError::cursorChanged() {
  return SyncInboxError(Kind::cursorChanged,
                        "Another sync run stored changes meanwhile; the pull starts again.");
}

// Covers every failed page check, so it is also thrown for too many entities, a cursor out of
// range, or an empty page that promises more.
SyncInboxError SyncInboxError::invalidPage() {
  return SyncInboxError(Kind::invalidPage, "The sync service sent a page of changes out of order.");
}

// Thrown by storeRow for a taken sequence and by replaceEntity for a copy with another identity.
SyncInboxError SyncInboxError::sequenceCollision() {
  return SyncInboxError(Kind::sequenceCollision,
                        "The sync service sent two different changes under one number.");
}

std::pair<std::string, SyncEntity> SyncInbox::roundTrip(const SyncEntity& entity) {
  std::string wire = entity.wireText();
  SyncEntity decoded = SyncEntity::fromText(wire);
  // The decoding above must come before this move, which empties wire.
  return {std::move(wire), std::move(decoded)};
}

std::int64_t SyncInbox::cursor() const {
  return database_.read([](Connection& c) {
    return c.selectOne<std::int64_t>("SELECT sequence FROM sync_cursor WHERE id=1").value_or(0);
  });
}

void SyncInbox::requireAccount(Connection& c) {
  if (!c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1"))
    throw SyncQueueError::notEnabled();
}

std::optional<std::string> SyncInbox::shadowText(Connection& c, const SyncEntity& entity) {
  // An older one is neither the entity nor newer, and a note's is most of a page's bytes: the
  // revision it is stored under leaves it unread.
  const std::optional<Bytes> shadow = c.selectOne<Bytes>(
      "SELECT wireEntity FROM sync_shadow WHERE entityType=? AND entityId=? AND serverRevision>=?",
      std::string(SyncWire::entityTypeName(entity.mutation.entityType)), entity.mutation.entityId,
      entity.revision);
  if (!shadow) return std::nullopt;
  return std::string(shadow->begin(), shadow->end());
}

// Equal text answers without decoding; the decoded comparison is needed only when the texts
// differ.
bool SyncInbox::settledByShadow(Connection& c, const std::string& wire, const SyncEntity& entity) {
  const std::optional<std::string> shadow = shadowText(c, entity);
  if (!shadow) return false;
  // Both are written as the entity's own JSON: the same text is the same entity.
  if (*shadow == wire) return true;
  // With the entity at revision 5, a shadow at 7 settles it. A shadow also at 5 but with other
  // content does not, so the row is stored and the conflict stays visible to the apply.
  const SyncEntity held = SyncEntity::fromText(*shadow);
  return held.revision > entity.revision || (held.revision == entity.revision && held == entity);
}

void SyncInbox::storeRow(Connection& c, const std::string& wire, const SyncEntity& entity) {
  const std::optional<Bytes> stored =
      c.selectOne<Bytes>("SELECT wireEntity FROM sync_inbox WHERE sequence=?", entity.sequence);
  if (!stored) {
    c.execute(
        "INSERT INTO sync_inbox(sequence,entityType,entityId,serverRevision,wireEntity) "
        "VALUES(?,?,?,?,?)",
        entity.sequence, std::string(SyncWire::entityTypeName(entity.mutation.entityType)),
        entity.mutation.entityId, entity.revision, bytesOf(wire));
    return;
  }
  // Compares decoded entities, not bytes, so the same entity in another spelling passes and the
  // row keeps its first text.
  if (SyncEntity::fromWire(*stored) != entity) throw SyncInboxError::sequenceCollision();
}

void SyncInbox::storePage(const std::vector<SyncEntity>& entities, std::int64_t pageCursor,
                          bool hasMore, std::int64_t after) const {
  // An unchanged cursor is valid here. The upper bound also limits every sequence, since none may
  // exceed pageCursor.
  if (after < 0 || pageCursor > SyncWire::maxSafeInteger || pageCursor < after)
    throw SyncInboxError::invalidPage();
  // An empty page leaves the cursor where it was, so with hasMore the next pull would ask for the
  // same page again.
  if (entities.size() > kMaxPageEntities || (entities.empty() && hasMore))
    throw SyncInboxError::invalidPage();
  // Encoded first; decoded, which checks each entity, unless the shadow holds its very text:
  // this device's own accepted mutations come back in its pull, and decoding each of them
  // again cost more than the rest of storing the page.
  std::vector<std::string> wires;
  wires.reserve(entities.size());
  std::int64_t previous = after;
  for (const SyncEntity& entity : entities) {
    if (entity.sequence <= previous || entity.sequence > pageCursor)
      throw SyncInboxError::invalidPage();
    previous = entity.sequence;
    wires.push_back(entity.wireText());
  }
  // Gaps are fine, but the last entity must land on the cursor: after 10, sequences 11 and 14 need
  // cursor 14, and 15 is refused. An empty page passes only with pageCursor equal to after.
  if (previous != pageCursor) throw SyncInboxError::invalidPage();
  // Only a first look, taken outside the write: the shadow may change before the write begins, so
  // a match is tested again there.
  const std::vector<bool> held = database_.read([&](Connection& c) {
    std::vector<bool> same;
    same.reserve(entities.size());
    for (std::size_t i = 0; i < entities.size(); ++i)
      same.push_back(shadowText(c, entities[i]) == wires[i]);
    return same;
  });
  std::vector<std::optional<SyncEntity>> checked(entities.size());
  // Decodes each entity at most once. checked has its full size from the start, so the returned
  // references stay valid.
  const auto decode = [&](std::size_t i) -> const SyncEntity& {
    if (!checked[i]) checked[i] = SyncEntity::fromText(wires[i]);
    return *checked[i];
  };
  // Decoding here keeps the parsing out of the write, and a malformed entity fails before anything
  // is stored.
  for (std::size_t i = 0; i < entities.size(); ++i)
    if (!held[i]) decode(i);

  database_.write([&](Connection& c) {
    requireAccount(c);
    // A missing cursor row yields nullopt, which differs even from an after of 0.
    if (c.selectOne<std::int64_t>("SELECT sequence FROM sync_cursor WHERE id=1") !=
        std::optional<std::int64_t>(after))
      throw SyncInboxError::cursorChanged();
    // What the shadow holds already has nothing to apply, and is not stored to be settled one
    // write at a time.
    for (std::size_t i = 0; i < entities.size(); ++i) {
      // If the shadow no longer matches, the entity skipped earlier is decoded now, inside the
      // write.
      if (held[i] && shadowText(c, entities[i]) == wires[i]) continue;
      const SyncEntity& entity = decode(i);
      if (!settledByShadow(c, wires[i], entity)) storeRow(c, wires[i], entity);
    }
    c.execute("UPDATE sync_cursor SET sequence=? WHERE id=1", pageCursor);
  });
}

// Unlike storePage, this does not consult the shadow, so the row is written even when the shadow
// holds the entity.
void SyncInbox::storeEntity(const SyncEntity& entity) const {
  const auto checked = roundTrip(entity);
  database_.write([&](Connection& c) {
    requireAccount(c);
    storeRow(c, checked.first, checked.second);
  });
}

bool SyncInbox::replaceEntity(const SyncEntity& stored, const SyncEntity& fresh) const {
  const auto checked = roundTrip(fresh);
  const SyncEntity& copy = checked.second;
  if (copy.sequence != stored.sequence || copy.revision != stored.revision ||
      copy.mutation.entityType != stored.mutation.entityType ||
      copy.mutation.entityId != stored.mutation.entityId)
    throw SyncInboxError::sequenceCollision();
  return database_.write([&](Connection& c) {
    requireAccount(c);
    const std::optional<Bytes> row =
        c.selectOne<Bytes>("SELECT wireEntity FROM sync_inbox WHERE sequence=?", stored.sequence);
    // Compared inside the write, so a row deleted or changed since the caller read it is left
    // alone.
    if (!row || SyncEntity::fromWire(*row) != stored) return false;
    // Clearing the flag makes the row visible again to pending without includeWaiting.
    c.execute("UPDATE sync_inbox SET wireEntity=?,waitingForUnlock=0 WHERE sequence=?",
              bytesOf(checked.first), stored.sequence);
    return true;
  });
}

std::optional<SyncEntity> SyncInbox::entity(std::int64_t sequence) const {
  return database_.read([&](Connection& c) -> std::optional<SyncEntity> {
    const std::optional<Bytes> row =
        c.selectOne<Bytes>("SELECT wireEntity FROM sync_inbox WHERE sequence=?", sequence);
    if (!row) return std::nullopt;
    return SyncEntity::fromWire(*row);
  });
}

std::vector<SyncEntity> SyncInbox::pending(bool includeWaiting, std::int64_t limit) const {
  // A limit of 0 or less becomes 1, and 9000 becomes 500.
  const std::int64_t clamped =
      std::clamp<std::int64_t>(limit, 1, static_cast<std::int64_t>(kMaxPageEntities));
  return database_.read([&](Connection& c) {
    std::vector<SyncEntity> out;
    // A true first parameter satisfies the OR for every row; false leaves only rows that are not
    // waiting.
    auto rows = c.prepare(
        "SELECT wireEntity FROM sync_inbox WHERE (? OR waitingForUnlock=0) ORDER BY sequence "
        "LIMIT ?");
    rows.bindAll(includeWaiting, clamped);
    while (rows.step()) out.push_back(SyncEntity::fromWire(rows.columnBytes(0)));
    return out;
  });
}

std::int64_t SyncInbox::waitingForUnlockCount() const {
  return database_.read([](Connection& c) {
    return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_inbox WHERE waitingForUnlock=1")
        .value_or(0);
  });
}

void SyncInbox::stopWaitingForUnlock(std::int64_t sequence) const {
  database_.write([&](Connection& c) {
    c.execute("UPDATE sync_inbox SET waitingForUnlock=0 WHERE sequence=? AND waitingForUnlock=1",
              sequence);
  });
}

}  // namespace kivo
