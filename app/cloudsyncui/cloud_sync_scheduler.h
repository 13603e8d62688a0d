#pragma once

#include <cstdint>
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

namespace kivo {

// Decides when iCloud sync runs a cycle while it is on: shortly after local edits, at once when
// the application becomes active or the computer wakes, after each cycle by its outcome, and
// periodically. At most one wake is pending and cycles never overlap. Main thread only; the
// wakes run on `clock`'s continuous time, which counts through sleep.
class CloudSyncScheduler {
 public:
  enum class Reason { foreground, localChange, timer, retry };

  struct Outcome {
    enum class Kind { retry, done, later, needsPerson, stop };
    Kind kind = Kind::done;
    double after = 0;  // retry: seconds

    static Outcome retry(double after) { return {Kind::retry, after}; }
    static Outcome of(Kind kind) { return {kind, 0}; }
    bool operator==(const Outcome&) const = default;
  };

  struct Timing {
    double debounce = 1.5;
    double interval = 300;
    double retryFloor = 5;
    double needsPersonInterval = 300;
  };

  // One cycle for the reason; `done` hears its outcome on the main thread.
  using Run = std::function<void(Reason, std::function<void(Outcome)> done)>;

  // The desktop's events; each may be empty.
  struct Events {
    ApplicationActivation* activation = nullptr;  // outlives the scheduler
    // Hears true before the computer sleeps and false once it woke.
    std::function<ObservationToken(std::function<void(bool sleeping)>)> observeSleep;
  };

  // Hears on the main thread, after each change of the pending work, whether local changes
  // wait for the cycle they brought (`changesWaiting`).
  using Waiting = std::function<void(bool waiting)>;

  CloudSyncScheduler(AppDatabase database, Timing timing, Run run, MainExecutor& main,
                     Clock& clock, Events events, Waiting waiting = {});
  ~CloudSyncScheduler();
  CloudSyncScheduler(const CloudSyncScheduler&) = delete;
  CloudSyncScheduler& operator=(const CloudSyncScheduler&) = delete;

  // Observes pending work and the desktop's events and arms the periodic wake; once.
  void start();
  // For good; a running cycle finishes and its outcome is ignored.
  void stop();

  bool started() const noexcept { return started_; }
  bool stopped() const noexcept { return stopped_; }
  bool running() const noexcept { return running_; }
  std::int64_t cyclesRun() const noexcept { return cyclesRun_; }
  const std::optional<Reason>& nextReason() const noexcept { return nextReason_; }
  // When the pending wake is due, on the continuous clock.
  const std::optional<Clock::Duration>& dueAt() const noexcept { return dueAt_; }
  // Local changes are pending and the wake due next is the cycle they brought.
  bool changesWaiting() const noexcept {
    return lastPending_ && lastPending_->count > 0 && nextReason_ == Reason::localChange;
  }

 private:
  void schedule(Reason reason, bool replace, double delaySeconds);
  void fire(Reason reason);
  void pendingWorkChanged(const SyncPendingWork& work);
  void finished(Reason reason, Outcome outcome);

  AppDatabase database_;
  Timing timing_;
  Run run_;
  MainExecutor& main_;
  Clock& clock_;
  Events events_;
  Waiting waiting_;
  ObservationToken observation_;
  std::vector<ObservationToken> lifecycle_;
  Timer wake_;
  bool running_ = false;
  bool stopped_ = false;
  bool started_ = false;
  std::optional<SyncPendingWork> lastPending_;
  std::optional<Reason> nextReason_;
  std::optional<Clock::Duration> dueAt_;
  std::int64_t cyclesRun_ = 0;
  // Expires with the scheduler: wakes and handlers that outlive it do nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
