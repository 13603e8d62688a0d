#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudapply/cloud_reconciler.h"
#include "clouddb/cloud_asset_pinner.h"
#include "clouddb/cloud_database_blob_transfer.h"
#include "clouddb/cloud_feed_sink.h"
#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_generation_fence.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "cloudpublish/cloud_publisher.h"
#include "cloudsync/cloud_sync_library.h"
#include "privacy/locked_note_access.h"
#include "sync/account_keys.h"
#include "syncapply/unfinished_transition_watch.h"

namespace kivo {

// Raised by a session's feed sinks when a key bundle record arrives, readable or not, and
// lowered by a key re-check that found the keys still fit. Safe from any thread.
class CloudChangeFlag {
 public:
  void raise() {
    const std::scoped_lock held(lock_);
    raised_ = true;
  }
  void lower() {
    const std::scoped_lock held(lock_);
    raised_ = false;
  }
  bool raised() const {
    const std::scoped_lock held(lock_);
    return raised_;
  }

 private:
  mutable std::mutex lock_;
  bool raised_ = false;
};

// What one sync cycle did.
struct CloudCycleReport {
  std::int64_t rounds = 0;
  // Always equal to `rounds`.
  std::int64_t fetches = 0;
  std::int64_t applied = 0;
  std::int64_t saved = 0;
  std::int64_t merged = 0;
  // From the last round's apply.
  std::int64_t waitingForUnlock = 0;
  std::int64_t waitingForDependency = 0;
  // The cycle stopped at the round limit while it still made progress.
  bool moreWork = false;
  bool quotaHeld = false;
  // Attachments whose download still does not verify after its retry, after the last round.
  std::int64_t unreadableAttachments = 0;
  // Locks and unlocks still unfinished at the end of the cycle that waited at the last one too.
  std::vector<SyncUnfinishedTransition> unfinishedTransitions{};
  bool operator==(const CloudCycleReport&) const = default;
};

// Everything one running iCloud sync needs, wired to one library, store, gateway, fence, crash
// point and set of keys. Built by the coordinator; copies share the same parts.
struct CloudSyncSession {
  static constexpr int maxRounds = 64;
  static constexpr int maxReconcilePasses = 8;

  // A labelled step of a cycle: the crash point, the coordinator's checkpoint, then Cancelled
  // while the coordinator stops or pauses.
  using Step = std::function<void(std::string_view label)>;
  using VerifyKeys = std::function<void()>;

  CloudSyncLibrary* library = nullptr;
  CloudSyncStore store;
  CloudGateway* gateway = nullptr;
  CloudGenerationFence* fence = nullptr;
  AccountKeys keys;
  CloudAssetPinner pinner;
  std::shared_ptr<CloudDatabaseBlobTransfer> transfer;
  std::shared_ptr<CloudPublisher> publisher;
  std::shared_ptr<CloudChangeFlag> changed;
  std::optional<std::string> appBuild;
  Step step;
  std::shared_ptr<CrashPoint> crash;
  VerifyKeys verifyKeys;
  std::shared_ptr<UnfinishedTransitionWatch> unfinished =
      std::make_shared<UnfinishedTransitionWatch>();

  // Rounds of fetch, key re-check, quarantine retry, apply and (with `upload`) publish, until a
  // round makes no progress, the quota holds records back or 64 rounds ran. The first error of
  // any step ends the cycle.
  CloudCycleReport runCycle(bool upload, std::shared_ptr<LockedNoteAccess> noteAccess,
                            std::optional<std::string> notePassword) const;

  // A sink over the session's store and pinner whose writes carry `generation`, or the stored
  // generation read at each write when none is given; key bundle records raise `changed`.
  std::shared_ptr<CloudFeedSink> makeFeedSink(std::optional<std::int64_t> generation) const;
  CloudReconciler makeReconciler(std::int64_t generation,
                                 std::shared_ptr<LockedNoteAccess> noteAccess,
                                 std::optional<std::string> notePassword) const;
};

}  // namespace kivo
