#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "clouddb/cloud_account_policy.h"
#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_record.h"
#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store.h"
#include "db/connection.h"
#include "foundation/clock.h"

namespace kivo {

// The fate of one send that was on the wire when the account generation moved.
enum class CloudUnknownResolution { landed, notLanded };

// Decides when cloud database sends may flow, and cuts them off when the account changes or the
// session stops: new work waits at a closed gate, running operations are cancelled and drained,
// sends on the wire become unknown and the account generation rises, so the store refuses late
// answers meant for the old generation. The gate stays closed, across launches too
// (ck_state.fenced), until the same iCloud user is confirmed again.
//
// An actor: its state and its database writes are made under its own mutex; the waits (tracked
// operations, the gateway's cancellation) and the gateway calls are made without it. Tracked
// operations run on their callers' threads; the fence counts them, asks them to stop through
// their stop tokens and waits for them on a condition variable until a deadline of `clock`.
class CloudGenerationFence {
 public:
  enum class Step {
    sendsGated,
    operationsDrained,
    drainTimedOut,
    inflightMarkedUnknown,
    engineStateCleared,
    generationBumped,
    lifted
  };
  static std::string_view stepName(Step step) noexcept;
  static std::optional<Step> step(std::string_view name) noexcept;

  // Cancels what the gateway is running; may block, and is waited for only until the deadline.
  using CancelOperations = std::function<void()>;
  using Trace = std::function<void(Step)>;

  // Waits longer than this are cut to it: a drain is never meant to outlast a day.
  static constexpr double maxWaitSeconds = 86'400;

  // `drainTimeout` in seconds (the application passes 10); a negative or NaN value waits as 0.
  // The gate starts as ck_state.fenced (open when that cannot be read).
  CloudGenerationFence(CloudSyncStore store, double drainTimeout, CancelOperations cancelOperations,
                       Trace trace, Clock& clock);
  // Waits for cancellations of the gateway still running, which may use the gateway.
  ~CloudGenerationFence();
  CloudGenerationFence(const CloudGenerationFence&) = delete;
  CloudGenerationFence& operator=(const CloudGenerationFence&) = delete;

  bool gated() const;
  bool lastDrainTimedOut() const;

  // Runs `operation(accountGeneration, stopToken)` as a tracked operation and gives back its
  // result or error. CloudSyncError fenced while the gate is closed, before anything runs; the
  // generation read's error likewise.
  template <class F>
  std::invoke_result_t<F&, std::int64_t, std::stop_token> track(F&& operation) {
    const Registration registration = enter();
    struct Leave {
      CloudGenerationFence& fence;
      std::uint64_t id;
      ~Leave() { fence.leave(id); }
    } leave{*this, registration.id};
    return operation(registration.generation, registration.stop);
  }

  // Gates, drains, marks sends on the wire unknown, drops the engine state and raises the
  // generation; true when the drain finished in time. Never throws: a write that fails is
  // logged at error level, its step is not traced, and the gate stays closed so that the next
  // lift raises the generation.
  bool advanceGeneration();
  // The same for an account change, but each write must succeed: the first failure is thrown
  // (the gate stays closed).
  void fenceForAccountChange();
  // Opens the gate once the bound iCloud user is confirmed; temporarilyUnavailable while a
  // fence runs or when the account cannot be confirmed. Throws database and `prepare` errors.
  CloudAccountState lift(CloudGateway& gateway);
  // Opens a gate that a pause or a stop closed on a library bound to no iCloud user yet, under a
  // raised generation, so that a first bind may send and no late answer of the stopped run is
  // taken. False, with the gate left as it is, once a user is bound or while a fence runs.
  // Throws database errors.
  bool openForFirstBind();
  // What to do with the account; lifts the gate for the bound user. Throws.
  CloudAccountDecision evaluateAccount(CloudGateway& gateway);
  // Settles the unknown sends of the current generation by looking their records up. Throws
  // CloudSyncError fenced, CloudSyncStoreError accountMismatch or staleAccountGeneration,
  // database and gateway errors.
  std::map<std::string, CloudUnknownResolution> resolveUnknownSends(CloudGateway& gateway);

  // accountFenced of CloudSyncStoreError while ck_state.fenced is 1; a missing row passes.
  static void requireUnfenced(Connection& connection);

 private:
  struct Registration {
    std::uint64_t id;
    std::int64_t generation;
    std::stop_token stop;
  };
  // A cancellation of the gateway running on a thread of its own.
  struct Canceller {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  enum class Writes { bestEffort, required };

  Registration enter();
  void leave(std::uint64_t id) noexcept;
  bool fence(Writes writes);
  // Runs `cancelOperations_` on a thread; true when it ended by the deadline.
  bool cancelGateway(Clock::Duration deadline, std::unique_lock<std::mutex>& lock);
  // True when none of `ids` is tracked any more by the deadline.
  bool drain(const std::vector<std::uint64_t>& ids, Clock::Duration deadline,
             std::unique_lock<std::mutex>& lock);
  // Waits under `lock` until `done()` holds or the clock reaches the deadline.
  bool waitUntil(Clock::Duration deadline, std::unique_lock<std::mutex>& lock,
                 const std::function<bool()>& done);
  // One write of a fence: true when it succeeded; a failure is logged, or thrown when required.
  bool attempt(Writes writes, const char* what, const std::function<void(Connection&)>& write);
  void trace(Step step) const;

  CloudSyncStore store_;
  Clock::Duration drainTimeout_;
  CancelOperations cancelOperations_;
  Trace trace_;
  Clock& clock_;

  // Shared with the clock's timers, which may fire after a wait has given up.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Written under shared_->mutex; read without it, so that asking from inside a database write
  // never waits for a fence that is itself waiting for the database.
  std::atomic<bool> gated_ = false;
  std::atomic<bool> lastDrainTimedOut_ = false;
  // Guarded by shared_->mutex.
  std::map<std::uint64_t, std::stop_source> operations_;
  std::uint64_t nextOperation_ = 0;
  std::int64_t changeCount_ = 0;
  std::int64_t activeChanges_ = 0;
  std::vector<Canceller> cancellers_;
};

}  // namespace kivo
