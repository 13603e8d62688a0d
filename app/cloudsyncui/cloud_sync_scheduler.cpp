#include "cloudsyncui/cloud_sync_scheduler.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace kivo {

namespace {

Clock::Duration seconds(double value) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

CloudSyncScheduler::CloudSyncScheduler(AppDatabase database, Timing timing, Run run,
                                       MainExecutor& main, Clock& clock, Events events,
                                       Waiting waiting)
    : database_(std::move(database)),
      timing_(timing),
      run_(std::move(run)),
      main_(main),
      clock_(clock),
      events_(std::move(events)),
      waiting_(std::move(waiting)) {}

CloudSyncScheduler::~CloudSyncScheduler() {
  wake_.cancel();
  observation_.cancel();
  for (ObservationToken& token : lifecycle_) token.cancel();
}

void CloudSyncScheduler::start() {
  if (started_ || stopped_) return;
  started_ = true;
  const std::weak_ptr<int> alive = life_;
  try {
    observation_ = SyncPendingWork::observe(
        database_, main_, [](std::exception_ptr) {},
        [this, alive](const SyncPendingWork& work) {
          if (alive.lock()) pendingWorkChanged(work);
        });
  } catch (const std::exception&) {
    // Without it the timer, activation and wake still bring cycles.
  }
  const auto foreground = [this, alive] {
    if (alive.lock()) schedule(Reason::foreground, false, 0);
  };
  if (events_.activation) lifecycle_.push_back(events_.activation->observeBecomeActive(foreground));
  if (events_.observeSleep) {
    lifecycle_.push_back(events_.observeSleep([foreground](bool sleeping) {
      if (!sleeping) foreground();
    }));
  }
  schedule(Reason::timer, false, timing_.interval);
}

void CloudSyncScheduler::stop() {
  stopped_ = true;
  wake_.cancel();
  nextReason_.reset();
  dueAt_.reset();
  observation_.cancel();
  for (ObservationToken& token : lifecycle_) token.cancel();
  lifecycle_.clear();
}

void CloudSyncScheduler::pendingWorkChanged(const SyncPendingWork& work) {
  const std::optional<SyncPendingWork> previous = lastPending_;
  lastPending_ = work;
  if (work.count > 0 && previous != work) schedule(Reason::localChange, true, timing_.debounce);
  if (waiting_ && !stopped_) waiting_(changesWaiting());
}

void CloudSyncScheduler::schedule(Reason reason, bool replace, double delaySeconds) {
  if (stopped_) return;
  // Negative and not-a-number delays alike.
  if (!(delaySeconds >= 0)) delaySeconds = 0;
  const Clock::Duration due = clock_.continuousNow() + seconds(delaySeconds);
  if (!replace && dueAt_ && *dueAt_ <= due) return;
  wake_.cancel();
  dueAt_ = due;
  nextReason_ = reason;
  wake_ = clock_.schedule(seconds(delaySeconds), main_,
                          [this, alive = std::weak_ptr<int>(life_), reason] {
                            if (alive.lock()) fire(reason);
                          });
}

void CloudSyncScheduler::fire(Reason reason) {
  if (stopped_) return;
  wake_.detach();
  dueAt_.reset();
  nextReason_.reset();
  if (running_) return schedule(reason, false, 1);
  running_ = true;
  run_(reason, [this, alive = std::weak_ptr<int>(life_), reason](Outcome outcome) {
    if (alive.lock()) finished(reason, outcome);
  });
}

void CloudSyncScheduler::finished(Reason reason, Outcome outcome) {
  running_ = false;
  ++cyclesRun_;
  if (stopped_) return;
  switch (outcome.kind) {
    case Outcome::Kind::retry:
      return schedule(Reason::retry, false,
                      outcome.after > timing_.retryFloor ? outcome.after : timing_.retryFloor);
    case Outcome::Kind::done:
      return schedule(Reason::timer, false, timing_.interval);
    case Outcome::Kind::later:
      return schedule(reason, false, 2);
    case Outcome::Kind::needsPerson:
      return schedule(Reason::timer, false, timing_.needsPersonInterval);
    case Outcome::Kind::stop:
      return stop();
  }
}

}  // namespace kivo
