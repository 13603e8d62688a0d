#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "db/app_database.h"
#include "db/observation_token.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "ocr/application_activation.h"
#include "sync/sync_pending_work.h"
#include "sync/sync_retry_schedule.h"

namespace kivo {

// What an automatic run tells the scheduler about when to come back.
struct AutomaticSyncOutcome {
  // stalled: the run went through but moved nothing while its changes wait; running again at
  // once would send the same again. unanswered: a retry whose service did not answer at all
  // (nothing took the connection, or it closed before any answer).
  enum class Kind { done, retry, later, blocked, stalled, unanswered };
  Kind kind = Kind::later;
  bool moreWork = false;        // done: more can proceed at once
  std::optional<double> after;  // retry: the service's Retry-After in seconds

  static AutomaticSyncOutcome done(bool moreWork) { return {Kind::done, moreWork, std::nullopt}; }
  static AutomaticSyncOutcome retry(std::optional<double> after) {
    return {Kind::retry, false, after};
  }
  static AutomaticSyncOutcome later() { return {Kind::later, false, std::nullopt}; }
  static AutomaticSyncOutcome blocked() { return {Kind::blocked, false, std::nullopt}; }
  static AutomaticSyncOutcome stalled() { return {Kind::stalled, false, std::nullopt}; }
  static AutomaticSyncOutcome unanswered() { return {Kind::unanswered, false, std::nullopt}; }
  bool operator==(const AutomaticSyncOutcome&) const = default;
};

// What the scheduler needs of the controller whose runs it times. Main thread.
class SyncSchedulerHost {
 public:
  virtual ~SyncSchedulerHost() = default;
  virtual bool paused() const = 0;
  virtual bool busy() const = 0;
  // One unattended run; `done` hears its outcome on the main thread.
  virtual void runAutomatically(std::function<void(AutomaticSyncOutcome)> done) = 0;
  // Cancels the engine's pass of the automatic run in progress, if it has one.
  virtual void cancelAutomaticPass() = 0;
  // The pending changes could not be read; the host says so in its own words.
  virtual void pendingWorkFailed(const std::exception_ptr& error) = 0;
  // Local changes wait to go out (`count` entities), heard before the run they bring.
  virtual void localChangesWaiting(std::int64_t /*count*/) {}
  // Asks the service something it answers at once, off the main thread; `done` hears on the
  // main thread whether it answered at all.
  virtual void probeService(std::function<void(bool answered)> done) { done(false); }
  virtual void hideSecrets() = 0;
  virtual void showSecrets() = 0;
};

// The desktop's events the scheduler listens to. Each source may be empty: no events of its
// kind arrive.
struct SyncSchedulerEvents {
  ApplicationActivation* activation = nullptr;  // outlives the scheduler
  // Hears true when the computer is about to sleep and false when it woke.
  std::function<ObservationToken(std::function<void(bool sleeping)>)> observeSleep;
  // Hears whether a usable network path exists, whenever that may have changed.
  std::function<ObservationToken(std::function<void(bool usable)>)> observeNetwork;
  // The factor each back-off delay is spread by; uniform in 0.8...1.2 when empty.
  std::function<double()> jitter;
  // How long ago the change behind a pending-work value began; by the steady clock since its
  // `changeBegan` when empty.
  std::function<Clock::Duration(const SyncPendingWork&)> changeAge;
};

// Decides when the automatic runs of one library happen: shortly after local changes, after
// each run by its outcome, when the application becomes active, after waking and when the
// network returns; backing off after failures and never before the service's Retry-After.
// Main thread only; timers on `clock`'s continuous time, not-before times on its wall time.
class SyncScheduler {
 public:
  // The quiet time after the last local change before its run: a burst of edits goes out in one.
  // It counts from when the change began, so the change's own write and the time it took to be
  // heard of are inside it, not added to it.
  static constexpr double kLocalChangeDelaySeconds = 1;
  // The pause after a run that left nothing to do at once.
  static constexpr double kIdleSeconds = 60;
  // While backing off from a service that did not answer, how often it is asked whether it
  // answers again: the run comes once it does, not when the back-off ends.
  static constexpr double kProbeSeconds = 10;

  // Starts at once: observes pending work, listens to `events` and checks for a due run.
  // `hostAlive` expires when the host goes; then checks and runs do nothing.
  SyncScheduler(SyncSchedulerHost& host, std::weak_ptr<void> hostAlive, const AppDatabase& database,
                MainExecutor& main, Clock& clock, SyncSchedulerEvents events);
  ~SyncScheduler();
  SyncScheduler(const SyncScheduler&) = delete;
  SyncScheduler& operator=(const SyncScheduler&) = delete;

  void setActive(bool active);
  void schedule(double delaySeconds, bool replacing);
  // Idempotent; a run in progress finishes and schedules nothing.
  void stop();
  // Stops, cancels the automatic run and calls `done` once it has ended.
  void stopAndWait(std::function<void()> done);

  bool active() const noexcept { return active_; }
  bool stopped() const noexcept { return stopped_; }
  bool running() const noexcept { return running_; }
  bool online() const noexcept { return online_; }
  const SyncRetrySchedule& retrySchedule() const noexcept { return retry_; }
  const std::optional<Timestamp>& deadline() const noexcept { return deadline_; }
  const std::optional<Timestamp>& retryNotBefore() const noexcept { return retryNotBefore_; }
  const std::optional<Timestamp>& serverNotBefore() const noexcept { return serverNotBefore_; }

 private:
  void runIfDue();
  void handleOutcome(const AutomaticSyncOutcome& outcome);
  void localChanges(const SyncPendingWork& heard);
  void networkChanged(bool usable);
  void armProbe();
  void probed(bool answered);
  bool hostGone() const { return hostAlive_.expired(); }

  SyncSchedulerHost& host_;
  std::weak_ptr<void> hostAlive_;
  MainExecutor& main_;
  Clock& clock_;
  SyncSchedulerEvents events_;
  ObservationToken observation_;
  ObservationToken network_;
  std::vector<ObservationToken> lifecycle_;
  Timer wake_;
  Timer probe_;
  bool running_ = false;
  SyncRetrySchedule retry_;
  std::optional<Timestamp> deadline_;
  std::optional<Timestamp> retryNotBefore_;
  std::optional<Timestamp> serverNotBefore_;
  std::optional<SyncPendingWork> lastHeard_;
  bool active_ = false;
  bool online_ = true;
  bool stopped_ = false;
  std::vector<std::function<void()>> waiters_;
  // Expires with the scheduler: timers and event handlers that outlive it do nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
