/*
 * Finds changes that are sent run after run without effect by comparing the ends of two runs.
 * While a run sends, its changes gather in sent_; note() then keeps those still marked dirty,
 * reports the ones that before_ holds too, and makes the rest of the comparison ready for the next
 * run.
 */
#include "syncengine/sync_standstill_watch.h"

#include <algorithm>

#include "foundation/log.h"
#include "syncwire/sync_wire.h"

namespace kivo {

void SyncStandstillWatch::sent(const SyncMutation& mutation) {
  sent_.emplace(mutation.entityType, mutation.entityId, mutation.parentRevision);
}

SyncStandstillWatch::Verdict SyncStandstillWatch::note(const AppDatabase& database, bool moved) {
  std::set<Sent> waiting;
  database.read([&](Connection& c) {
    for (const Sent& sent : sent_) {
      const std::string type(SyncWire::entityTypeName(std::get<0>(sent)));
      // Notes and attachments are their own rows; the others are reached by their binding.
      if (c.selectOne<bool>(
               "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType=?1 AND localId=\n"
               "  COALESCE((SELECT localId FROM sync_entity_state WHERE entityType=?1 AND "
               "entityId=?2),?2))",
               type, std::get<1>(sent))
              .value_or(false))
        waiting.insert(sent);
    }
  });
  sent_.clear();
  Verdict verdict;
  verdict.movedNothing = !moved && !waiting.empty();
  for (const Sent& sent : waiting) {
    // The parent revision is part of the match: a change sent over revision 4 and then over 5 is
    // not reported, and its count starts again.
    if (!before_.contains(sent)) continue;
    const auto& [type, id, parent] = sent;
    verdict.unmoved.push_back({type, id, SyncHeldEntity::Reason::unmoved, std::nullopt});
    if (logged_.emplace(type, id).second)
      Log::of("sync").notice(std::string(SyncWire::entityTypeName(type)) + " " + id +
                             " does not move: sent again over revision " + std::to_string(parent) +
                             ", the service took none of it");
  }
  // What moved is logged again should it stand still later.
  std::erase_if(logged_, [&](const auto& entity) {
    return std::none_of(waiting.begin(), waiting.end(), [&](const Sent& sent) {
      return std::get<0>(sent) == entity.first && std::get<1>(sent) == entity.second;
    });
  });
  // Replaced only after the comparison above has read the previous run's set.
  before_ = std::move(waiting);
  return verdict;
}

}  // namespace kivo
