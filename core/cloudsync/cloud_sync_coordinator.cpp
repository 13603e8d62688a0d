#include "cloudsync/cloud_sync_coordinator.h"

#include <chrono>
#include <thread>
#include <utility>

#include "cloudapply/cloud_first_run.h"
#include "clouddb/cloud_coordinator_error.h"
#include "foundation/error_type_name.h"
#include "foundation/log.h"

namespace kivo {
namespace {

const Log& coordinatorLog() { return Log::of("cloudkit"); }

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// The gate epoch of the run on this thread, if any: a run a stop disowned ends at its next step
// and publishes nothing, even once a later start cleared the stop's flags.
thread_local std::optional<std::int64_t> runEpoch;

// Releases the gate on every way out of a body.
struct GateHold {
  std::function<void()> release;
  ~GateHold() { release(); }
};

}  // namespace

// ---- The state stream ---------------------------------------------------------------------

void CloudSyncStateStream::yield(CloudSyncState state) {
  {
    const std::scoped_lock held(mutex_);
    pending_.push_back(std::move(state));
  }
  ready_.notify_all();
}

std::optional<CloudSyncState> CloudSyncStateStream::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait(lock, stop, [&] { return !pending_.empty(); })) return std::nullopt;
  CloudSyncState state = std::move(pending_.front());
  pending_.pop_front();
  return state;
}

std::optional<CloudSyncState> CloudSyncStateStream::tryNext() {
  const std::scoped_lock held(mutex_);
  if (pending_.empty()) return std::nullopt;
  CloudSyncState state = std::move(pending_.front());
  pending_.pop_front();
  return state;
}

// ---- Construction ---------------------------------------------------------------------------

CloudSyncCoordinator::CloudSyncCoordinator(Services services)
    : library_(services.library),
      gateway_(services.gateway),
      seeds_(services.seeds),
      probe_(services.probe),
      configuration_(std::move(services.configuration)),
      blobSettings_(std::move(services.blobSettings)),
      clock_(services.clock),
      crash_(services.crash ? std::move(services.crash) : CrashPoint::disabled()),
      checkpoint_(std::move(services.checkpoint)),
      appBuild_(std::move(services.appBuild)),
      store_(
          library_.database(), [](std::string_view) {},
          [&clock = services.clock] { return clock.now(); }),
      keyState_(store_),
      drainTimeout_(services.drainTimeout),
      errorPolicy_([&clock = services.clock] { return clock.now(); }) {
  fence_ = std::make_unique<CloudGenerationFence>(store_, drainTimeout_,
                                                  std::move(services.cancelOperations),
                                                  CloudGenerationFence::Trace{}, clock_);
  joinBundles_ =
      std::make_unique<CloudKeyBundleStore>(gateway_, keyState_, 0, std::chrono::seconds(20),
                                            [store = store_] { return store.readGeneration(); });
  join_ = std::make_unique<CloudKeyJoin>(seeds_, probe_, *joinBundles_, keyState_,
                                         [&clock = clock_] { return clock.now(); });
  link_->coordinator = this;
}

CloudSyncCoordinator::~CloudSyncCoordinator() {
  {
    const std::scoped_lock held(link_->mutex);
    link_->coordinator = nullptr;
  }
  std::vector<TrackedTask> tasks;
  queue_.sync([&] {
    // A run still in flight ends at its next step.
    stopping_ = true;
    cyclesRetired_ = true;
    cyclePending_ = false;
    if (eventTask_) tasks.push_back(std::move(*eventTask_));
    if (runnerTask_) tasks.push_back(std::move(*runnerTask_));
    eventTask_.reset();
    runnerTask_.reset();
    for (TrackedTask& task : retiredTasks_) tasks.push_back(std::move(task));
    retiredTasks_.clear();
    for (const auto& waiter : waiters_) {
      const std::scoped_lock woken(waiter->mutex);
      waiter->woken = true;
      waiter->resumed.notify_all();
    }
    waiters_.clear();
  });
  for (TrackedTask& task : tasks) task.cancel();
  tasks.clear();
  session_.reset();
}

// ---- Readable state -------------------------------------------------------------------------

CloudSyncState CloudSyncCoordinator::currentState() {
  return queue_.sync([&] { return currentState_; });
}
std::int64_t CloudSyncCoordinator::completedCycles() {
  return queue_.sync([&] { return completedCycles_; });
}
std::vector<SyncUnfinishedTransition> CloudSyncCoordinator::unfinishedTransitions() {
  return queue_.sync([&] { return unfinishedTransitions_; });
}
std::int64_t CloudSyncCoordinator::handledEvents() {
  return queue_.sync([&] { return handledEvents_; });
}
CloudErrorDecision::Retry CloudSyncCoordinator::retry() {
  return queue_.sync([&] { return retry_; });
}
bool CloudSyncCoordinator::lostSetupRace() {
  return queue_.sync([&] { return lostSetupRace_; });
}
bool CloudSyncCoordinator::hasSession() {
  return queue_.sync([&] { return session_.has_value(); });
}
void CloudSyncCoordinator::setUnopenableLockedNotes(std::int64_t count) {
  queue_.sync([&] { unopenableLockedNotes_ = count; });
}
void CloudSyncCoordinator::acknowledgeLostSetupRace() {
  queue_.sync([&] { lostSetupRace_ = false; });
}

void CloudSyncCoordinator::publish(const CloudSyncState& state) {
  queue_.sync([&] {
    currentState_ = state;
    stream_->yield(state);
  });
}

CloudSyncState CloudSyncCoordinator::report(const CloudSyncState& state) {
  return queue_.sync([&] {
    if (cyclesRetired_) return currentState_;
    currentState_ = state;
    stream_->yield(state);
    return state;
  });
}

bool CloudSyncCoordinator::stoppingOrSuspended() {
  const std::optional<std::int64_t> mine = runEpoch;
  return queue_.sync([&] { return stopping_ || suspended_ || (mine && *mine != cycleEpoch_); });
}

void CloudSyncCoordinator::checkCancellation() {
  if (stoppingOrSuspended()) throw Cancelled();
}

// ---- Start checks and the owner lock -------------------------------------------------------

void CloudSyncCoordinator::checkLibraryMaySync() {
  if (library_.syncPolicy() == SyncLaunchPolicy::localOnly)
    throw CloudCoordinatorError(CloudCoordinatorError::Kind::libraryCopyNeverSyncs);
  if (store_.readBackend() == SyncBackend::cloudflare)
    throw CloudCoordinatorError(CloudCoordinatorError::Kind::boundToPrivateServer);
}

void CloudSyncCoordinator::acquireOwnerLock() {
  if (queue_.sync([&] { return owner_ != nullptr; })) return;
  std::unique_ptr<CloudSyncOwnerLock> lock;
  try {
    lock = CloudSyncOwnerLock::acquire(library_.paths().root);
  } catch (const CloudSyncOwnerLock::Failure& failure) {
    if (failure.kind() == CloudSyncOwnerLock::Failure::Kind::ownedElsewhere)
      throw CloudCoordinatorError(CloudCoordinatorError::Kind::ownedElsewhere);
    throw;
  }
  queue_.sync([&] {
    if (!owner_) owner_ = std::move(lock);
  });
}

void CloudSyncCoordinator::releaseOwner() {
  std::unique_ptr<CloudSyncOwnerLock> owner = queue_.sync([&] { return std::move(owner_); });
  if (owner) owner->release();
}

// ---- The exclusive gate --------------------------------------------------------------------

std::int64_t CloudSyncCoordinator::acquireGate() {
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    std::int64_t epoch = 0;
    queue_.sync([&] {
      if (!busy_) {
        busy_ = true;
        epoch = cycleEpoch_;
        return;
      }
      waiter = std::make_shared<Waiter>();
      waiters_.push_back(waiter);
    });
    if (!waiter) return epoch;
    std::unique_lock lock(waiter->mutex);
    waiter->resumed.wait(lock, [&] { return waiter->woken; });
  }
}

void CloudSyncCoordinator::releaseGate(std::int64_t epoch) {
  queue_.sync([&] {
    // A stop took the gate from this run; its holder now is someone else.
    if (cycleEpoch_ != epoch) return;
    busy_ = false;
    if (waiters_.empty()) return;
    const std::shared_ptr<Waiter> first = waiters_.front();
    waiters_.pop_front();
    const std::scoped_lock woken(first->mutex);
    first->woken = true;
    first->resumed.notify_all();
  });
}

std::optional<CloudSyncState> CloudSyncCoordinator::runExclusive(
    const std::function<CloudSyncState()>& body) {
  std::exception_ptr failure;
  std::optional<CloudSyncState> result;
  bool disowned = false;
  {
    const std::int64_t epoch = acquireGate();
    const std::optional<std::int64_t> outer = runEpoch;
    runEpoch = epoch;
    const GateHold hold{[this, epoch, outer, &disowned] {
      disowned = queue_.sync([&] { return cycleEpoch_ != epoch; });
      releaseGate(epoch);
      runEpoch = outer;
    }};
    try {
      result = body();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    try {
      result = stateForError(failure);
    } catch (...) {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& error) {
        coordinatorLog().error("A sync step failed with " + errorTypeName(error));
      } catch (...) {
      }
      throw;
    }
  }
  if (disowned) return std::nullopt;
  return result;
}

void CloudSyncCoordinator::runExclusiveOperation(const std::function<void()>& body) {
  const std::int64_t epoch = acquireGate();
  const std::optional<std::int64_t> outer = runEpoch;
  runEpoch = epoch;
  try {
    body();
  } catch (...) {
    runEpoch = outer;
    releaseGate(epoch);
    try {
      throw;
    } catch (const CrashInjected&) {
      tearDown();
    } catch (...) {
      // A running session keeps the lock it started with.
      if (!hasSession()) releaseOwner();
    }
    throw;
  }
  runEpoch = outer;
  releaseGate(epoch);
}

Clock::Duration CloudSyncCoordinator::drainDeadline() const {
  const auto timeout = std::chrono::duration<double>(drainTimeout_ > 0 ? drainTimeout_ : 0);
  return clock_.continuousNow() + std::chrono::duration_cast<Clock::Duration>(timeout);
}

void CloudSyncCoordinator::forceRelease(Clock::Duration deadline) {
  fence_->advanceGeneration();
  while (queue_.sync([&] { return busy_; }) && clock_.continuousNow() < deadline)
    std::this_thread::sleep_for(kPollInterval);
  queue_.sync([&] {
    if (!busy_) return;
    // The run that holds the gate is disowned: its late writes meet the raised generation.
    ++cycleEpoch_;
    busy_ = false;
    std::deque<std::shared_ptr<Waiter>> taken;
    taken.swap(waiters_);
    for (const auto& waiter : taken) {
      const std::scoped_lock woken(waiter->mutex);
      waiter->woken = true;
      waiter->resumed.notify_all();
    }
    coordinatorLog().notice("A sync run outlived the drain timeout; its gate was released");
  });
}

// ---- Lifecycle ------------------------------------------------------------------------------

bool CloudSyncCoordinator::persistSwitchOff() {
  try {
    if (store_.readBackend() == SyncBackend::cloudkit)
      CloudFirstRun::disableSyncControl(library_.database());
    CloudFirstRun::setSwitchedOn(library_.database(), false);
    queue_.sync([&] { switchOffUnpersisted_ = false; });
    return true;
  } catch (const std::exception& error) {
    coordinatorLog().error("Switching shared-folder sync off was not saved: " + errorTypeName(error));
    queue_.sync([&] { switchOffUnpersisted_ = true; });
    return false;
  }
}

CloudSyncState CloudSyncCoordinator::switchOn(std::optional<RecoveryChoice> recovery,
                                              std::optional<std::string> notePassword) {
  if (!configuration_)
    return report(CloudSyncState::of(CloudSyncState::Kind::notAvailableInThisBuild));
  checkLibraryMaySync();
  acquireOwnerLock();
  queue_.sync([&] {
    ++transitionId_;
    cyclesRetired_ = false;
    suspended_ = false;
    // Sync is being switched on again: the earlier switch-off no longer needs saving.
    switchOffUnpersisted_ = false;
  });
  CloudFirstRun::setSwitchedOn(library_.database(), true);
  if (recovery) queue_.sync([&] { pendingRecovery_ = recovery; });
  report(CloudSyncState::of(CloudSyncState::Kind::syncing));
  const std::optional<CloudSyncState> state = runExclusive([&] {
    const bool bound = store_.readBackend() == SyncBackend::cloudkit &&
                       CloudFirstRun::readSyncEnabled(library_.database());
    if (bound) return resumeEnabled(notePassword);
    return firstRun(recovery, notePassword);
  });
  if (!state) return currentState();
  startEventListener();
  return report(*state);
}

CloudSyncState CloudSyncCoordinator::start() {
  if (!configuration_)
    return report(CloudSyncState::of(CloudSyncState::Kind::notAvailableInThisBuild));
  checkLibraryMaySync();
  // A switch-off that was not saved is saved before anything may resume.
  if (queue_.sync([&] { return switchOffUnpersisted_; }) && !persistSwitchOff())
    throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  const bool enabled = store_.readBackend() == SyncBackend::cloudkit &&
                       CloudFirstRun::readSyncEnabled(library_.database());
  const bool switchedOn = CloudFirstRun::readSwitchedOn(library_.database());
  if (!enabled && !switchedOn) {
    const CloudSyncState off = CloudSyncState::of(CloudSyncState::Kind::off);
    publish(off);
    return off;
  }
  acquireOwnerLock();
  queue_.sync([&] {
    ++transitionId_;
    cyclesRetired_ = false;
    suspended_ = false;
  });
  publish(CloudSyncState::of(CloudSyncState::Kind::syncing));
  const std::optional<CloudSyncState> state = runExclusive([&] {
    if (enabled) return resumeEnabled(std::nullopt);
    return firstRun(queue_.sync([&] { return pendingRecovery_; }), std::nullopt);
  });
  if (!state) return currentState();
  startEventListener();
  return report(*state);
}

CloudSyncState CloudSyncCoordinator::resume() {
  if (!hasSession()) return start();
  return syncNow(std::nullopt);
}

CloudSyncState CloudSyncCoordinator::syncNow(std::optional<std::string> notePassword) {
  if (queue_.sync([&] { return switchOffUnpersisted_; }) && !persistSwitchOff())
    throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  const bool switchedOn = CloudFirstRun::readSwitchedOn(library_.database());
  queue_.sync([&] {
    if (!session_ && !switchedOn)
      throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
    // A sync now is the person's: its result is shown unless a stop is under way.
    if (!stopping_) {
      suspended_ = false;
      cyclesRetired_ = false;
    }
  });
  // A start that stopped short of a session (the account, the keyring or journal recovery held
  // it, or another process had the library) is taken up again here, so that Sync Now always
  // runs a cycle or shows why it cannot: the owner lock first, as a start takes it.
  const bool hadSession = hasSession();
  if (switchedOn && !hadSession) acquireOwnerLock();
  report(CloudSyncState::of(CloudSyncState::Kind::syncing));
  const std::optional<CloudSyncState> state = runExclusive([&] {
    if (CloudFirstRun::readSwitchedOn(library_.database())) {
      const bool bound = store_.readBackend() == SyncBackend::cloudkit &&
                         CloudFirstRun::readSyncEnabled(library_.database());
      if (!bound) return firstRun(queue_.sync([&] { return pendingRecovery_; }), notePassword);
      if (!hasSession()) return resumeEnabled(notePassword);
    }
    const bool reopen = queue_.sync([&] { return !session_ && resumeAfterJournalRecovery_; });
    if (reopen) return resumeEnabled(notePassword);
    return syncRunning(notePassword);
  });
  // A run a stop disowned shows nothing of its own.
  if (!state) return currentState();
  // A session opened here hears changes from elsewhere, as one a start opened does.
  if (!hadSession && hasSession()) startEventListener();
  return report(*state);
}

void CloudSyncCoordinator::pause() {
  const auto owned = queue_.sync([&]() -> std::optional<bool> {
    if (stopping_) return std::nullopt;
    return session_.has_value() || owner_ != nullptr;
  });
  if (!owned) return;
  if (!*owned) {
    try {
      if (!CloudFirstRun::readSwitchedOn(library_.database())) return;
    } catch (const std::exception&) {
      return;
    }
  }
  const Clock::Duration deadline = drainDeadline();
  const std::int64_t transition = queue_.sync([&] {
    const std::int64_t id = ++transitionId_;
    suspended_ = true;
    cyclesRetired_ = true;
    cyclePending_ = false;
    if (runnerTask_) {
      runnerTask_->cancel();
      retiredTasks_.push_back(std::move(*runnerTask_));
      runnerTask_.reset();
    }
    return id;
  });
  forceRelease(deadline);
  queue_.sync([&] {
    if (transitionId_ != transition || stopping_) return;
    currentState_ = CloudSyncState::of(CloudSyncState::Kind::paused);
    stream_->yield(currentState_);
  });
}

void CloudSyncCoordinator::haltSession() {
  const Clock::Duration deadline = drainDeadline();
  queue_.sync([&] {
    ++transitionId_;
    stopping_ = true;
    suspended_ = false;
    cyclesRetired_ = true;
    if (eventTask_) {
      eventTask_->cancel();
      retiredTasks_.push_back(std::move(*eventTask_));
      eventTask_.reset();
    }
    cyclePending_ = false;
    if (runnerTask_) {
      runnerTask_->cancel();
      retiredTasks_.push_back(std::move(*runnerTask_));
      runnerTask_.reset();
    }
  });
  forceRelease(deadline);

  std::optional<CloudSyncSession> session = queue_.sync([&] {
    std::optional<CloudSyncSession> taken = std::move(session_);
    session_.reset();
    return taken;
  });
  if (session) {
    auto done = std::make_shared<CloudDoneFlag>();
    // Tracked, so that the coordinator outlives a stop that outlasts the drain.
    TrackedTask stopping(worker_, [transfer = session->transfer, done](std::stop_token) {
      transfer->stop();
      done->set();
    });
    queue_.sync([&] { retiredTasks_.push_back(std::move(stopping)); });
    while (!done->value() && clock_.continuousNow() < deadline)
      std::this_thread::sleep_for(kPollInterval);
    if (!done->value())
      coordinatorLog().notice("The blob transfer did not stop within the drain timeout");
    session.reset();
  }

  // `off` is published whatever these writes do; a failure is retried before a later start.
  persistSwitchOff();

  queue_.sync([&] {
    pendingRecovery_.reset();
    firstSyncBackup_.reset();
    session_.reset();
    lostSetupRace_ = false;
    resumeAfterJournalRecovery_ = false;
  });
  releaseOwner();
  queue_.sync([&] {
    stopping_ = false;
    currentState_ = CloudSyncState::of(CloudSyncState::Kind::off);
    stream_->yield(currentState_);
  });
}

void CloudSyncCoordinator::tearDown() {
  queue_.sync([&] {
    for (auto* task : {&eventTask_, &runnerTask_}) {
      if (!*task) continue;
      (*task)->cancel();
      retiredTasks_.push_back(std::move(**task));
      task->reset();
    }
    cyclePending_ = false;
    session_.reset();
  });
  releaseOwner();
}

// ---- Events and the runner -----------------------------------------------------------------

void CloudSyncCoordinator::startEventListener() {
  queue_.sync([&] {
    // Not while a stop or the destructor ends the tasks: one made now would never be ended.
    if (eventTask_ || stopping_) return;
    eventTask_.emplace(worker_, [this](std::stop_token stop) {
      while (std::optional<CloudGatewayEvent> event = gateway_.events().next(stop)) {
        if (stop.stop_requested()) return;
        handleEvent(*event);
      }
    });
  });
}

void CloudSyncCoordinator::handleEvent(const CloudGatewayEvent& event) {
  const bool ignored = queue_.sync([&] {
    ++handledEvents_;
    return stopping_ || suspended_;
  });
  if (ignored) return;
  switch (event.kind) {
    case CloudGatewayEvent::Kind::accountChanged: {
      if (library_.journalRecoveryState() != CloudJournalRecoveryState::ready) {
        requestCycle();
        return;
      }
      std::optional<CloudSyncState> state;
      try {
        state = checkAccount(false);
      } catch (...) {
        try {
          state = stateForError(std::current_exception());
        } catch (...) {
          state = CloudSyncState::of(CloudSyncState::Kind::paused);
        }
      }
      if (state) {
        report(*state);
      } else {
        requestCycle();
      }
      return;
    }
    case CloudGatewayEvent::Kind::zoneRemoved:
      report(CloudSyncState::zoneRemoved(event.removal));
      return;
    case CloudGatewayEvent::Kind::remoteChange:
      requestCycle();
      return;
  }
}

void CloudSyncCoordinator::requestCycle() {
  if (!hasSession()) {
    try {
      if (!CloudFirstRun::readSwitchedOn(library_.database())) return;
    } catch (const std::exception&) {
      return;
    }
  }
  queue_.sync([&] {
    if (stopping_ || suspended_) return;
    cyclePending_ = true;
    if (runnerTask_) return;
    runnerTask_.emplace(worker_, [this](std::stop_token stop) { runPendingCycles(stop); });
  });
}

void CloudSyncCoordinator::runPendingCycles(std::stop_token stop) {
  for (;;) {
    const bool more = queue_.sync([&] {
      if (cyclePending_ && !stopping_ && !stop.stop_requested()) {
        cyclePending_ = false;
        return true;
      }
      // Cleared in the same turn as the last check, so a request made now starts a new runner.
      if (runnerTask_ && !stop.stop_requested()) {
        retiredTasks_.push_back(std::move(*runnerTask_));
        runnerTask_.reset();
      }
      return false;
    });
    if (!more) return;
    try {
      syncNow(std::nullopt);
    } catch (...) {
      // syncNow has published its state already.
    }
  }
}

}  // namespace kivo
