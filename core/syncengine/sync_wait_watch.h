#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/app_database.h"
#include "sync/sync_payload_reader.h"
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
//
// A change that waits for an item of which no version newer than itself was pulled here (a
// picture whose note's version naming it is still on a computer that is offline) is not held:
// that computer's next push settles it, and this computer's version sent over it would undo
// what that one sends. A note listing a picture whose version this computer took and then let
// go here waits for nothing that comes: it is held, and told so.
class SyncWaitWatch {
 public:
  using Entity = std::pair<SyncEntityType, std::string>;
  struct Waiting {
    std::int64_t sequence = 0;  // its version's place in the inbox
    SyncEntityType entityType = SyncEntityType::note;
    std::string entityId;
  };
  // What a waiting change waits for.
  struct Awaits {
    // The items that may still come or be taken: of those it names, each that has a version in
    // the inbox, or of which this computer took no version newer than the change (for a note,
    // of the pictures it lists only those neither here nor ever taken here). Empty when none
    // may: it waits for good, or for work here.
    std::vector<Entity> items;
    // A note that lists a picture whose version this computer took and then let go with its
    // row and file: no computer sends that version again.
    bool pictureGone = false;
  };
  using Awaited = std::function<Awaits(const Waiting&)>;

  // At the end of a run: those of `waiting` that waited so at the run before too, held already
  // or, when the run pulled nothing new (`quiet`), from now on, and of which each awaited item
  // waits for good in turn or is among `heldHere`. A run that could not pull everything
  // (`complete` false) holds nothing and starts the count again.
  std::vector<SyncHeldEntity> note(const std::vector<Waiting>& waiting, bool complete, bool quiet,
                                   const std::set<Entity>& heldHere, const Awaited& awaited);
  // The person chose this computer's version of the entity.
  void chooseLocal(SyncEntityType type, const std::string& entityId);
  // Whether this computer's version goes over `current`, the service's version of a change of
  // its that was turned down: it is one that waits so, and the person chose this computer's.
  // Forgets the choice once it answered true.
  bool sendsOver(const SyncEntity& current);

  // What the pulled `change` waits for, as Awaited tells it: a picture's or external
  // reference's note, the pictures a note lists.
  static Awaits awaitedBy(const SyncEntity& change, const SyncPayloadReader& reader,
                          const AppDatabase& database, std::stop_token stop);

 private:
  using Key = std::tuple<std::int64_t, SyncEntityType, std::string>;
  // Of `candidates`, those that wait for good: each awaited item is one of them that does, or
  // held here.
  static std::set<Key> waitingForGood(const std::vector<std::pair<Key, Awaits>>& candidates,
                                      const std::set<Entity>& heldHere);
  // Logs each held once, with its cause (`pictureGone`, else waiting for another item), and
  // each that waits for another computer once while it waits.
  void tell(const std::set<Key>& stuck, const std::set<Key>& pictureGone,
            const std::set<Key>& settling, const std::set<Key>& now);

  std::mutex mutex_;
  std::set<Key> before_;
  std::set<Key> held_;
  std::set<Entity> logged_;
  std::set<Entity> toldWaiting_;
  std::set<Entity> chosen_;
};

}  // namespace kivo
