#include "syncengine/sync_wait_watch.h"

#include <algorithm>

#include "foundation/log.h"
#include "syncwire/sync_wire.h"

namespace kivo {

std::vector<SyncHeldEntity> SyncWaitWatch::note(const std::vector<Waiting>& waiting,
                                                bool complete, bool quiet) {
  std::set<Key> now;
  if (complete)
    for (const Waiting& w : waiting) now.emplace(w.sequence, w.entityType, w.entityId);
  const std::lock_guard lock(mutex_);
  std::vector<SyncHeldEntity> held;
  std::set<Key> stuck;
  for (const Key& key : now) {
    // What another computer still has to send may come with the next change it makes.
    if (!before_.contains(key) || (!quiet && !held_.contains(key))) continue;
    const auto& [sequence, type, id] = key;
    stuck.insert(key);
    held.push_back({type, id, SyncHeldEntity::Reason::waitsForAnother, std::nullopt});
    if (logged_.emplace(type, id).second)
      Log::of("sync").notice("pulled " + std::string(SyncWire::entityTypeName(type)) + " " + id +
                             " is held: it waits for another item that does not come or waits "
                             "for it in turn");
  }
  // What moved is logged again should it stand still later.
  std::erase_if(logged_, [&](const Entity& entity) {
    return std::none_of(stuck.begin(), stuck.end(), [&](const Key& key) {
      return std::get<1>(key) == entity.first && std::get<2>(key) == entity.second;
    });
  });
  before_ = std::move(now);
  held_ = std::move(stuck);
  return held;
}

void SyncWaitWatch::chooseLocal(SyncEntityType type, const std::string& entityId) {
  const std::lock_guard lock(mutex_);
  chosen_.emplace(type, entityId);
}

bool SyncWaitWatch::sendsOver(const SyncEntity& current) {
  const std::lock_guard lock(mutex_);
  const Entity entity{current.mutation.entityType, current.mutation.entityId};
  if (!chosen_.contains(entity) ||
      !held_.contains(Key{current.sequence, entity.first, entity.second}))
    return false;
  chosen_.erase(entity);
  return true;
}

}  // namespace kivo
