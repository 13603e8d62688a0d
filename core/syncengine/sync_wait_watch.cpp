/*
 * Works out which pulled changes are stuck waiting for other items, and whether this computer's
 * version may go over them. At the end of a run, note() picks the changes that waited at the same
 * sequence before, asks the caller's function what each awaits, and separates those that can still
 * be freed from those that cannot. The latter become held_, which sendsOver() consults together
 * with the person's choices until the next note() replaces it.
 */
#include "syncengine/sync_wait_watch.h"

#include <algorithm>

#include "foundation/log.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace {

std::string subjectOf(SyncEntityType type, const std::string& id) {
  return "pulled " + std::string(SyncWire::entityTypeName(type)) + " " + id;
}

}  // namespace

std::vector<SyncHeldEntity> SyncWaitWatch::note(const std::vector<Waiting>& waiting, bool complete,
                                                bool quiet, const std::set<Entity>& heldHere,
                                                const Awaited& awaited) {
  std::set<Key> now;
  // An incomplete run leaves this set empty, which empties before_ and held_ below: a change then
  // has to wait through two complete runs again.
  if (complete)
    for (const Waiting& w : waiting) now.emplace(w.sequence, w.entityType, w.entityId);
  std::vector<std::pair<Key, Awaits>> candidates;
  {
    const std::lock_guard lock(mutex_);
    // A held change stays a candidate in a run that pulled something; a new one needs a quiet run.
    // If sequence 12 waits after runs 1 and 2 but run 2 pulled something, it becomes a candidate
    // in a quiet run 3.
    for (const Key& key : now)
      // What another computer still has to send may come with the next change it makes.
      if (before_.contains(key) && (quiet || held_.contains(key)))
        candidates.emplace_back(key, Awaits{});
  }
  // Read without the lock: the person's choice need not wait for payloads to open.
  for (auto& [key, awaits] : candidates) {
    const auto& [sequence, type, id] = key;
    // No member has been changed yet, so if this throws, the sets stay as the last run left them.
    awaits = awaited(Waiting{sequence, type, id});
  }
  const std::set<Key> stuck = waitingForGood(candidates, heldHere);
  std::set<Key> settling;
  for (const auto& [key, awaits] : candidates)
    if (!stuck.contains(key)) settling.insert(key);

  // The results are stored under one lock, so sendsOver() sees the old held set or the new one. A
  // choice made since the first lock is kept, as chosen_ is not touched here.
  const std::lock_guard lock(mutex_);
  std::vector<SyncHeldEntity> held;
  std::set<Key> pictureGone;
  for (const auto& [key, awaits] : candidates) {
    if (!stuck.contains(key)) continue;
    const auto& [sequence, type, id] = key;
    if (awaits.pictureGone) pictureGone.insert(key);
    held.push_back({type, id,
                    awaits.pictureGone ? SyncHeldEntity::Reason::waitsForPictureGone
                                       : SyncHeldEntity::Reason::waitsForAnother,
                    std::nullopt});
  }
  tell(stuck, pictureGone, settling, now);
  before_ = std::move(now);
  held_ = stuck;
  return held;
}

std::set<SyncWaitWatch::Key> SyncWaitWatch::waitingForGood(
    const std::vector<std::pair<Key, Awaits>>& candidates, const std::set<Entity>& heldHere) {
  // Awaited items are named without a sequence, so blocking is worked out by type and id.
  const auto entityOf = [](const Key& key) { return Entity{std::get<1>(key), std::get<2>(key)}; };
  // Each is taken to wait for good until it awaits an item that may still come or be taken.
  std::set<Entity> blocked = heldHere;
  for (const auto& [key, awaits] : candidates) blocked.insert(entityOf(key));
  // Starting with all blocked is what catches circles: a note and a picture that await each other
  // have nothing outside the set and stay. If the picture also awaits an unblocked item, it is
  // released, and the next pass releases the note. Each further pass needs a release, so the loop
  // ends.
  for (bool released = true; released;) {
    released = false;
    // One item that may come is enough for release, even for a note that also lists a picture let
    // go here. An empty list releases nothing, so such a change is stuck.
    for (const auto& [key, awaits] : candidates)
      if (const std::vector<Entity>& items = awaits.items;
          blocked.contains(entityOf(key)) &&
          std::any_of(items.begin(), items.end(),
                      [&](const Entity& item) { return !blocked.contains(item); })) {
        blocked.erase(entityOf(key));
        released = true;
      }
  }
  std::set<Key> stuck;
  for (const auto& [key, awaits] : candidates)
    if (blocked.contains(entityOf(key))) stuck.insert(key);
  return stuck;
}

void SyncWaitWatch::tell(const std::set<Key>& stuck, const std::set<Key>& pictureGone,
                         const std::set<Key>& settling, const std::set<Key>& now) {
  const auto within = [](const std::set<Key>& keys, const Entity& entity) {
    return std::any_of(keys.begin(), keys.end(), [&](const Key& key) {
      return std::get<1>(key) == entity.first && std::get<2>(key) == entity.second;
    });
  };
  // What moved is told again should it stand still later.
  std::erase_if(logged_, [&](const Entity& entity) { return !within(stuck, entity); });
  // Compared with all that waits, not just with settling: a run that pulled something has fewer
  // candidates, and the message would otherwise repeat after it.
  std::erase_if(toldWaiting_, [&](const Entity& entity) { return !within(now, entity); });
  for (const Key& key : stuck) {
    const auto& [sequence, type, id] = key;
    if (!logged_.emplace(type, id).second) continue;
    if (pictureGone.contains(key))
      Log::of("sync").notice(subjectOf(type, id) +
                             " is held: it needs a picture this computer took and let go, which "
                             "no computer sends again");
    else
      Log::of("sync").notice(subjectOf(type, id) +
                             " is held: it waits for another item that does not come or waits "
                             "for it in turn");
  }
  for (const auto& [sequence, type, id] : settling)
    if (toldWaiting_.emplace(type, id).second)
      Log::of("sync").notice(subjectOf(type, id) +
                             " waits for another item that another computer has still to send");
}

SyncWaitWatch::Awaits SyncWaitWatch::awaitedBy(const SyncEntity& change,
                                               const SyncPayloadReader& reader,
                                               const AppDatabase& database, std::stop_token stop) {
  const SyncRemoteValue value = reader.read(change, stop);
  std::vector<Entity> named;
  // A picture the note here has already is not what the note waits for.
  bool unlessHere = false;
  // A reference without a note, or a payload of another kind, names nothing and ends with an empty
  // list.
  if (const auto* attachment = std::get_if<SyncAttachmentPayload>(&value.value)) {
    named.emplace_back(SyncEntityType::note, attachment->noteId);
  } else if (const auto* reference = std::get_if<SyncExternalRefPayload>(&value.value)) {
    if (reference->noteId) named.emplace_back(SyncEntityType::note, *reference->noteId);
  } else if (const auto* note = std::get_if<SyncNotePayload>(&value.value)) {
    for (const std::string& id : note->attachmentIds)
      named.emplace_back(SyncEntityType::attachment, id);
    unlessHere = true;
  }
  return database.read([&](Connection& c) {
    const auto exists = [&](const char* sql, const auto&... args) {
      return c.selectOne<bool>(sql, args...).value_or(false);
    };
    Awaits out;
    for (const Entity& item : named) {
      const std::string type(SyncWire::entityTypeName(item.first));
      const bool pulled =
          exists("SELECT EXISTS(SELECT 1 FROM sync_inbox WHERE entityType=? AND entityId=?)", type,
                 item.second);
      // A version of it that the service gave after the change, taken here, is what came of
      // it: nothing else is still to come.
      const bool settledSince = exists(
          "SELECT EXISTS(SELECT 1 FROM sync_shadow WHERE entityType=? AND entityId=? AND "
          "sequence>?)",
          type, item.second, change.sequence);
      const bool here =
          unlessHere && exists("SELECT EXISTS(SELECT 1 FROM attachment WHERE id=?)", item.second);
      // A picture whose version was taken here and let go here since, with its row and file,
      // is sent again by no computer: the version listing it waits for good.
      const bool gone =
          unlessHere && !pulled && !here &&
          exists("SELECT EXISTS(SELECT 1 FROM sync_shadow WHERE entityType=? AND entityId=?)", type,
                 item.second);
      out.pictureGone = out.pictureGone || gone;
      // A version in the inbox counts whatever else is true, since it may still be taken.
      // Otherwise, for a change at sequence 20: an item with a shadow at 25 is left out as
      // settled; a note with a shadow at 15 is listed, as a newer version may come; a picture with
      // a shadow at 15 and no row is left out as gone.
      if (pulled || (!settledSince && !here && !gone)) out.items.push_back(item);
    }
    return out;
  });
}

// The choice is kept even if the entity is not held now, and counts once it is.
void SyncWaitWatch::chooseLocal(SyncEntityType type, const std::string& entityId) {
  const std::lock_guard lock(mutex_);
  chosen_.emplace(type, entityId);
}

bool SyncWaitWatch::sendsOver(const SyncEntity& current) {
  const std::lock_guard lock(mutex_);
  const Entity entity{current.mutation.entityType, current.mutation.entityId};
  // The sequence must match as well: if version 30 is held and the service now has 31, the answer
  // is false and the choice stays.
  if (!chosen_.contains(entity) ||
      !held_.contains(Key{current.sequence, entity.first, entity.second}))
    return false;
  // A choice serves once; a later version needs a new one.
  chosen_.erase(entity);
  return true;
}

}  // namespace kivo
