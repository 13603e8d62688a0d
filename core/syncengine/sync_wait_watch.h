#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sync/sync_run_summary.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// Which pulled changes wait run after run for another item that does not come, or that waits
// for them in turn (a note and its picture, each of the other's lock state): each waited at
// the end of two runs in a row, its version unchanged, the second of which brought nothing new
// from the service. Such a change is held, costing itself alone, for as long as that version
// waits: it is still tried at every run, it is logged once until it moves, and this computer's
// version goes over it once the person chose that. Runs and the person's choice may touch it
// from two threads.
class SyncWaitWatch {
 public:
  struct Waiting {
    std::int64_t sequence = 0;  // its version's place in the inbox
    SyncEntityType entityType = SyncEntityType::note;
    std::string entityId;
  };
  // At the end of a run: those of `waiting` that waited so at the run before too, held already
  // or, when the run pulled nothing new (`quiet`), from now on. A run that could not pull
  // everything (`complete` false) holds nothing and starts the count again.
  std::vector<SyncHeldEntity> note(const std::vector<Waiting>& waiting, bool complete, bool quiet);
  // The person chose this computer's version of the entity.
  void chooseLocal(SyncEntityType type, const std::string& entityId);
  // Whether this computer's version goes over `current`, the service's version of a change of
  // its that was turned down: it is one that waits so, and the person chose this computer's.
  // Forgets the choice once it answered true.
  bool sendsOver(const SyncEntity& current);

 private:
  using Key = std::tuple<std::int64_t, SyncEntityType, std::string>;
  using Entity = std::pair<SyncEntityType, std::string>;
  std::mutex mutex_;
  std::set<Key> before_;
  std::set<Key> held_;
  std::set<Entity> logged_;
  std::set<Entity> chosen_;
};

}  // namespace kivo
