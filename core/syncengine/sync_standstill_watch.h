#pragma once

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/app_database.h"
#include "sync/sync_run_summary.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// Which changes this device sends run after run while nothing moves: each went over the same
// version of the service as at the run before, and waits here still. Such a change is told once
// it went round twice, and logged once until it moves. Touched by one run at a time.
class SyncStandstillWatch {
 public:
  // A change the run sent.
  void sent(const SyncMutation& mutation);
  // At the end of a run: whether it moved nothing (`moved` false: it took in nothing new and
  // the service took none of its changes) while what it sent waits still, and those of its
  // changes that waited so at the run before too.
  struct Verdict {
    bool movedNothing = false;
    std::vector<SyncHeldEntity> unmoved;
  };
  Verdict note(const AppDatabase& database, bool moved);

 private:
  using Sent = std::tuple<SyncEntityType, std::string, std::int64_t>;  // entity, parent revision
  std::set<Sent> sent_;
  std::set<Sent> before_;
  std::set<std::pair<SyncEntityType, std::string>> logged_;
};

}  // namespace kivo
