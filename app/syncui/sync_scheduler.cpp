#include "syncui/sync_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <utility>

#include "foundation/error.h"
#include "sync/sync_pending_work.h"

namespace kivo {

namespace {

double uniformJitter() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, std::nextafter(1.2, 2.0))(generator);
}

Clock::Duration seconds(double value) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

double secondsBetween(Timestamp from, Timestamp to) {
  return std::chrono::duration<double>(to - from).count();
}

bool usableRetryAfter(const std::optional<double>& after) {
  return after && std::isfinite(*after) && *after > 0;
}

}  // namespace

SyncScheduler::SyncScheduler(SyncSchedulerHost& host, std::weak_ptr<void> hostAlive,
                             const AppDatabase& database, MainExecutor& main, Clock& clock,
                             SyncSchedulerEvents events)
    : host_(host),
      hostAlive_(std::move(hostAlive)),
      main_(main),
      clock_(clock),
      events_(std::move(events)) {
  const std::weak_ptr<void> alive = life_;
  // The first value arrives now, while scheduling is not wanted yet, and is dropped.
  observation_ = SyncPendingWork::observe(
      database, main_,
      [this, alive](std::exception_ptr error) {
        if (alive.expired() || hostGone()) return;
        host_.pendingWorkFailed(error);
      },
      [this, alive](const SyncPendingWork& work) {
        if (!alive.expired()) localChanges(work);
      });
  if (events_.observeNetwork) {
    network_ = events_.observeNetwork([this, alive](bool usable) {
      if (!alive.expired()) networkChanged(usable);
    });
  }
  if (!stopped_) {
    active_ = true;
    schedule(0, false);
  }
  if (events_.activation) {
    lifecycle_.push_back(events_.activation->observeResignActive([this, alive] {
      if (!alive.expired() && !hostGone()) host_.hideSecrets();
    }));
    lifecycle_.push_back(events_.activation->observeBecomeActive([this, alive] {
      if (alive.expired() || hostGone()) return;
      host_.showSecrets();
      setActive(true);
    }));
  }
  if (events_.observeSleep) {
    lifecycle_.push_back(events_.observeSleep([this, alive](bool sleeping) {
      if (!alive.expired()) setActive(!sleeping);
    }));
  }
}

SyncScheduler::~SyncScheduler() {
  life_.reset();
  wake_.cancel();
  probe_.cancel();
  observation_.cancel();
  network_.cancel();
  for (auto& token : lifecycle_) token.cancel();
}

void SyncScheduler::setActive(bool active) {
  if (stopped_) return;
  active_ = active;
  if (active) {
    schedule(0, false);
  } else {
    wake_.cancel();
    probe_.cancel();
    deadline_.reset();
  }
}

void SyncScheduler::schedule(double delaySeconds, bool replacing) {
  if (stopped_ || !active_) return;
  if (!hostGone() && host_.paused()) return;
  const Timestamp now = clock_.now();
  const double floor = retryNotBefore_ ? secondsBetween(now, *retryNotBefore_) : 0;
  const double wait = std::max(0.0, delaySeconds <= floor ? floor : delaySeconds);
  const Timestamp target = now + std::chrono::duration_cast<Timestamp::duration>(seconds(wait));
  // Without replacing, an armed wake that fires no later stays.
  if (!replacing && deadline_ && *deadline_ <= target) return;
  wake_.cancel();
  deadline_ = target;
  wake_ = clock_.schedule(seconds(wait), main_, [this, alive = std::weak_ptr<void>(life_)] {
    if (alive.expired() || stopped_) return;
    wake_.detach();
    deadline_.reset();
    runIfDue();
  });
}

void SyncScheduler::runIfDue() {
  if (!active_ || stopped_ || hostGone()) return;
  if (host_.paused()) return;
  if (!online_) return schedule(30, false);
  if (running_ || host_.busy()) return schedule(2, false);
  running_ = true;
  host_.runAutomatically([this, alive = std::weak_ptr<void>(life_)](AutomaticSyncOutcome outcome) {
    if (!alive.expired()) handleOutcome(outcome);
  });
}

void SyncScheduler::handleOutcome(const AutomaticSyncOutcome& outcome) {
  running_ = false;
  if (stopped_) {
    // A waiter may end this scheduler: nothing of it is touched afterwards.
    auto waiters = std::exchange(waiters_, {});
    for (auto& waiter : waiters) waiter();
    return;
  }
  using Kind = AutomaticSyncOutcome::Kind;
  probe_.cancel();
  switch (outcome.kind) {
    case Kind::done:
      retry_.failures = 0;
      retryNotBefore_.reset();
      serverNotBefore_.reset();
      return schedule(outcome.moreWork ? 3 : kIdleSeconds, false);
    case Kind::retry:
    case Kind::stalled:
    case Kind::unanswered: {
      const double jitter = events_.jitter ? events_.jitter() : uniformJitter();
      double delay = retry_.nextDelay(outcome.after, jitter);
      // A run that moved nothing comes back no sooner than an idle one would, then less often;
      // its own writes, heard as local changes, do not bring it back earlier.
      if (outcome.kind == Kind::stalled) delay = std::max(delay, kIdleSeconds);
      const Timestamp now = clock_.now();
      retryNotBefore_ = now + std::chrono::duration_cast<Timestamp::duration>(seconds(delay));
      if (usableRetryAfter(outcome.after))
        serverNotBefore_ =
            now + std::chrono::duration_cast<Timestamp::duration>(seconds(*outcome.after));
      // The back-off is the next wake even when an earlier one was armed.
      wake_.cancel();
      deadline_.reset();
      schedule(delay, false);
      if (outcome.kind == Kind::unanswered) armProbe();
      return;
    }
    case Kind::later:
      return schedule(2, false);
    case Kind::blocked:
      return schedule(300, false);
  }
}

void SyncScheduler::armProbe() {
  probe_.cancel();
  // A back-off that ends before the next probe needs none.
  if (!retryNotBefore_ || secondsBetween(clock_.now(), *retryNotBefore_) <= kProbeSeconds) return;
  const std::weak_ptr<void> alive = life_;
  probe_ = clock_.schedule(seconds(kProbeSeconds), main_, [this, alive] {
    if (alive.expired() || stopped_) return;
    probe_.detach();
    // Resting or paused: waking or resuming checks at once anyway.
    if (!active_ || running_ || hostGone() || host_.paused()) return;
    if (!online_ || host_.busy()) return armProbe();
    host_.probeService([this, alive](bool answered) {
      if (!alive.expired()) probed(answered);
    });
  });
}

void SyncScheduler::probed(bool answered) {
  if (stopped_ || running_) return;
  if (!answered) return armProbe();
  // The back-off waited for the service to answer again; a wait it asked for stays, and the
  // failures stay counted in case it goes again at once.
  retryNotBefore_ = serverNotBefore_;
  wake_.cancel();
  deadline_.reset();
  schedule(0, false);
}

void SyncScheduler::localChanges(const SyncPendingWork& heard) {
  // The same figures heard again (after another write, or another process's) tell of no new
  // change: they still date from the change that first gave them.
  SyncPendingWork work = heard;
  if (lastHeard_ && *lastHeard_ == work) work.changeBegan = lastHeard_->changeBegan;
  lastHeard_ = work;
  if (work.count <= 0) return;
  if (!hostGone()) host_.localChangesWaiting(work.count);
  const Clock::Duration age = events_.changeAge
                                  ? events_.changeAge(work)
                                  : std::chrono::duration_cast<Clock::Duration>(
                                        std::chrono::steady_clock::now() - work.changeBegan);
  const double waited = std::chrono::duration<double>(age).count();
  // The change is committed by now, so a run may start at once, never before.
  schedule(std::clamp(kLocalChangeDelaySeconds - waited, 0.0, kLocalChangeDelaySeconds), true);
}

void SyncScheduler::networkChanged(bool usable) {
  if (stopped_) return;
  const bool wasOnline = online_;
  online_ = usable;
  if (wasOnline || !usable) return;
  // The local back-off goes; a wait the service asked for stays.
  retry_.failures = 0;
  retryNotBefore_ = serverNotBefore_;
  schedule(0, false);
}

void SyncScheduler::stop() {
  stopped_ = true;
  active_ = false;
  wake_.cancel();
  probe_.cancel();
  deadline_.reset();
  observation_.cancel();
  network_.cancel();
  for (auto& token : lifecycle_) token.cancel();
  lifecycle_.clear();
}

void SyncScheduler::stopAndWait(std::function<void()> done) {
  stop();
  if (!running_) {
    if (done) done();
    return;
  }
  if (done) waiters_.push_back(std::move(done));
  if (!hostGone()) host_.cancelAutomaticPass();
}

}  // namespace kivo
