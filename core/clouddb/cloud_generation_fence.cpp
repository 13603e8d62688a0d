#include "clouddb/cloud_generation_fence.h"

#include <cmath>
#include <limits>

#include "foundation/log.h"
#include "foundation/main_executor.h"

namespace kivo {
namespace {

using Duration = Clock::Duration;

// Runs the clock's due tasks where they fall due, so a timer can wake a waiting thread.
class InlineExecutor final : public MainExecutor {
 public:
  ~InlineExecutor() override { retire(); }
  void post(std::function<void()> task) override { task(); }
  bool isCurrent() const override { return false; }
};

InlineExecutor& inlineExecutor() {
  static InlineExecutor executor;
  return executor;
}

// Seconds from outside become a duration without ever overflowing: NaN and negatives wait as 0,
// anything above the cap as the cap.
Duration clampedSeconds(double seconds) {
  if (!(seconds > 0)) return Duration::zero();
  const double capped = std::min(seconds, CloudGenerationFence::maxWaitSeconds);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(capped));
}

void saturatingIncrement(std::int64_t& counter) noexcept {
  if (counter < std::numeric_limits<std::int64_t>::max()) ++counter;
}

const Log& fenceLog() { return Log::of("cloudkit"); }

CloudAccountState temporarilyUnavailable() {
  return CloudAccountState::of(CloudAccountState::Kind::temporarilyUnavailable);
}

std::optional<std::string> storedUserHash(const CloudSyncStore& store) {
  return store.database().read(
      [](Connection& c) { return CloudAccountPolicy::readStoredUserHash(c); });
}

}  // namespace

std::string_view CloudGenerationFence::stepName(Step step) noexcept {
  switch (step) {
    case Step::sendsGated:
      return "sendsGated";
    case Step::operationsDrained:
      return "operationsDrained";
    case Step::drainTimedOut:
      return "drainTimedOut";
    case Step::inflightMarkedUnknown:
      return "inflightMarkedUnknown";
    case Step::engineStateCleared:
      return "engineStateCleared";
    case Step::generationBumped:
      return "generationBumped";
    case Step::lifted:
      break;
  }
  return "lifted";
}

std::optional<CloudGenerationFence::Step> CloudGenerationFence::step(
    std::string_view name) noexcept {
  for (Step s :
       {Step::sendsGated, Step::operationsDrained, Step::drainTimedOut, Step::inflightMarkedUnknown,
        Step::engineStateCleared, Step::generationBumped, Step::lifted})
    if (stepName(s) == name) return s;
  return std::nullopt;
}

CloudGenerationFence::CloudGenerationFence(CloudSyncStore store, double drainTimeout,
                                           CancelOperations cancelOperations, Trace trace,
                                           Clock& clock)
    : store_(std::move(store)),
      drainTimeout_(clampedSeconds(drainTimeout)),
      cancelOperations_(std::move(cancelOperations)),
      trace_(std::move(trace)),
      clock_(clock) {
  try {
    gated_ = store_.readFenced();
  } catch (const std::exception& error) {
    fenceLog().error(std::string("The fence flag could not be read: ") + error.what());
  }
}

CloudGenerationFence::~CloudGenerationFence() {
  std::vector<Canceller> cancellers;
  {
    std::lock_guard lock(shared_->mutex);
    cancellers.swap(cancellers_);
  }
  for (Canceller& canceller : cancellers) canceller.thread.join();
}

bool CloudGenerationFence::gated() const { return gated_; }

bool CloudGenerationFence::lastDrainTimedOut() const { return lastDrainTimedOut_; }

void CloudGenerationFence::trace(Step step) const {
  if (trace_) trace_(step);
}

// ---- Tracked operations -------------------------------------------------------------------

CloudGenerationFence::Registration CloudGenerationFence::enter() {
  // The gate check, the generation read and the registration happen under one lock, so a fence
  // either refuses the operation or finds it among those it must drain.
  std::lock_guard lock(shared_->mutex);
  if (gated_) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  const std::int64_t generation = store_.readGeneration();
  const std::uint64_t id = nextOperation_++;
  std::stop_source source;
  std::stop_token token = source.get_token();
  operations_.emplace(id, std::move(source));
  return {id, generation, std::move(token)};
}

void CloudGenerationFence::leave(std::uint64_t id) noexcept {
  std::lock_guard lock(shared_->mutex);
  operations_.erase(id);
  shared_->changed.notify_all();
}

// ---- Fences -------------------------------------------------------------------------------

bool CloudGenerationFence::attempt(Writes writes, const char* what,
                                   const std::function<void(Connection&)>& write) {
  try {
    store_.database().write(write);
    return true;
  } catch (const std::exception& error) {
    if (writes == Writes::required) throw;
    fenceLog().error(std::string("The account generation fence could not ") + what + ": " +
                     error.what());
    return false;
  }
}

bool CloudGenerationFence::waitUntil(Duration deadline, std::unique_lock<std::mutex>& lock,
                                     const std::function<bool()>& done) {
  // The deadline's timer only wakes this wait; the clock itself decides whether time is up.
  for (;;) {
    if (done()) return true;
    if (clock_.continuousNow() >= deadline) return false;
    shared_->changed.wait(lock);
  }
}

bool CloudGenerationFence::cancelGateway(Duration deadline, std::unique_lock<std::mutex>& lock) {
  if (!cancelOperations_) return true;
  std::vector<Canceller> finished;
  for (auto it = cancellers_.begin(); it != cancellers_.end();) {
    if (*it->done) {
      finished.push_back(std::move(*it));
      it = cancellers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  std::shared_ptr<Shared> shared = shared_;
  cancellers_.push_back({std::thread([shared, done, cancel = cancelOperations_] {
                           try {
                             cancel();
                           } catch (const std::exception& error) {
                             fenceLog().error(std::string("Cancelling the shared-folder operations "
                                                          "failed: ") +
                                              error.what());
                           }
                           std::lock_guard guard(shared->mutex);
                           *done = true;
                           shared->changed.notify_all();
                         }),
                         done});
  lock.unlock();
  // Each has set its flag under the lock and only returns now.
  for (Canceller& canceller : finished) canceller.thread.join();
  lock.lock();
  return waitUntil(deadline, lock, [&] { return *done; });
}

bool CloudGenerationFence::drain(const std::vector<std::uint64_t>& ids, Duration deadline,
                                 std::unique_lock<std::mutex>& lock) {
  return waitUntil(deadline, lock, [&] {
    for (std::uint64_t id : ids)
      if (operations_.count(id) != 0) return false;
    return true;
  });
}

bool CloudGenerationFence::fence(Writes writes) {
  std::vector<std::uint64_t> ids;
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lock(shared_->mutex);
    saturatingIncrement(changeCount_);
    saturatingIncrement(activeChanges_);
    gated_ = true;
    for (const auto& [id, source] : operations_) {
      ids.push_back(id);
      sources.push_back(source);
    }
  }
  const auto finish = [this] {
    std::lock_guard lock(shared_->mutex);
    --activeChanges_;
  };
  try {
    if (attempt(writes, "raise the fence flag",
                [](Connection& c) { c.execute("UPDATE ck_state SET fenced=? WHERE id=1", 1); }))
      trace(Step::sendsGated);

    const Duration deadline = clock_.continuousNow() + drainTimeout_;
    // Scheduled before the lock is taken: a clock may hold its own lock while it fires.
    std::shared_ptr<Shared> shared = shared_;
    Timer timer = clock_.schedule(drainTimeout_, inlineExecutor(), [shared] {
      std::lock_guard lock(shared->mutex);
      shared->changed.notify_all();
    });

    bool cancelledInTime = false;
    bool drainedInTime = false;
    {
      std::unique_lock lock(shared_->mutex);
      if (writes == Writes::bestEffort) {
        for (std::stop_source& source : sources) source.request_stop();
        cancelledInTime = cancelGateway(deadline, lock);
      } else {
        cancelledInTime = cancelGateway(deadline, lock);
        for (std::stop_source& source : sources) source.request_stop();
      }
      drainedInTime = drain(ids, deadline, lock);
      lastDrainTimedOut_ = !(cancelledInTime && drainedInTime);
    }
    timer.cancel();
    trace(cancelledInTime && drainedInTime ? Step::operationsDrained : Step::drainTimedOut);

    if (attempt(writes, "mark the sends on the wire unknown", [](Connection& c) {
          c.execute("UPDATE ck_inflight SET state='unknown' WHERE state='sending'");
        }))
      trace(Step::inflightMarkedUnknown);
    if (attempt(writes, "drop the engine state", [](Connection& c) {
          c.execute("UPDATE ck_state SET engineState=NULL WHERE id=1");
        }))
      trace(Step::engineStateCleared);
    // When this fails the gate stays closed, and the lift that opens it raises the generation.
    if (attempt(writes, "raise the account generation",
                [](Connection& c) { CloudSyncStore::bumpGeneration(c); }))
      trace(Step::generationBumped);
    finish();
    return cancelledInTime && drainedInTime;
  } catch (...) {
    finish();
    throw;
  }
}

bool CloudGenerationFence::advanceGeneration() {
  try {
    return fence(Writes::bestEffort);
  } catch (const std::exception& error) {
    // Only a failure outside the writes lands here (no thread for the cancellation).
    fenceLog().error(std::string("The account generation fence failed: ") + error.what());
    return false;
  }
}

void CloudGenerationFence::fenceForAccountChange() { fence(Writes::required); }

// ---- Lifting and the account ----------------------------------------------------------------

CloudAccountState CloudGenerationFence::lift(CloudGateway& gateway) {
  std::int64_t token = 0;
  bool closed = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (activeChanges_ > 0) return temporarilyUnavailable();
    token = changeCount_;
    closed = gated_;
  }
  if (closed || store_.readFenced()) {
    {
      std::lock_guard lock(shared_->mutex);
      gated_ = true;
    }
    store_.database().write([](Connection& c) {
      c.execute("UPDATE ck_state SET engineState=NULL WHERE id=1");
      CloudSyncStore::bumpGeneration(c);
    });
  }
  const CloudAccountState prepared = gateway.prepare();
  if (prepared.kind != CloudAccountState::Kind::available) return prepared;
  const CloudAccountState confirmed = gateway.accountState();
  {
    std::lock_guard lock(shared_->mutex);
    if (activeChanges_ > 0 || changeCount_ != token) return temporarilyUnavailable();
  }
  if (confirmed.kind != CloudAccountState::Kind::available ||
      confirmed.userHash != prepared.userHash)
    return temporarilyUnavailable();
  const std::optional<std::string> bound = storedUserHash(store_);
  if (!bound || *bound != prepared.userHash) return temporarilyUnavailable();
  const std::int64_t generation = store_.readGeneration();
  {
    // Under the lock, so that no fence starts between the check and the opening of the gate.
    std::lock_guard lock(shared_->mutex);
    if (activeChanges_ > 0 || changeCount_ != token) return temporarilyUnavailable();
    const bool adopted = store_.database().write([&](Connection& c) {
      Statement row = c.prepare("SELECT generation, cloudUserHash FROM ck_state WHERE id=1");
      if (!row.step() || row.columnInt64(0) != generation || row.isNull(1) ||
          row.columnText(1) != prepared.userHash)
        return false;
      c.execute(
          "UPDATE ck_send_result SET accountGeneration=?\n"
          "WHERE attemptId IN (SELECT attemptId FROM ck_inflight WHERE generationOfAccount<>?)",
          generation, generation);
      c.execute("UPDATE ck_inflight SET generationOfAccount=? WHERE generationOfAccount<>?",
                generation, generation);
      c.execute("UPDATE ck_state SET fenced=0 WHERE id=1");
      return true;
    });
    if (!adopted) return temporarilyUnavailable();
    gated_ = false;
  }
  trace(Step::lifted);
  return CloudAccountState::available(prepared.userHash);
}

bool CloudGenerationFence::openForFirstBind() {
  std::int64_t token = 0;
  bool closed = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (activeChanges_ > 0) return false;
    token = changeCount_;
    closed = gated_;
  }
  if (!closed && !store_.readFenced()) return true;
  {
    // Under the lock, so that no fence starts between the check and the opening of the gate.
    std::lock_guard lock(shared_->mutex);
    if (activeChanges_ > 0 || changeCount_ != token) return false;
    const bool opened = store_.database().write([](Connection& c) {
      // A bound user keeps the gate until that user is confirmed again.
      if (CloudAccountPolicy::readStoredUserHash(c)) return false;
      c.execute("UPDATE ck_state SET engineState=NULL WHERE id=1");
      CloudSyncStore::bumpGeneration(c);
      c.execute("UPDATE ck_state SET fenced=0 WHERE id=1");
      return true;
    });
    if (!opened) return false;
    gated_ = false;
  }
  trace(Step::lifted);
  return true;
}

CloudAccountDecision CloudGenerationFence::evaluateAccount(CloudGateway& gateway) {
  const std::optional<std::string> bound = storedUserHash(store_);
  const CloudAccountDecision decision = CloudAccountPolicy::decide(gateway.accountState(), bound);
  if (decision.kind != CloudAccountDecision::Kind::resume) return decision;
  lift(gateway);
  return CloudAccountDecision::of(gated() ? CloudAccountDecision::Kind::waitForAccount
                                          : CloudAccountDecision::Kind::resume);
}

std::map<std::string, CloudUnknownResolution> CloudGenerationFence::resolveUnknownSends(
    CloudGateway& gateway) {
  const CloudSyncError fenced = CloudSyncError::of(CloudSyncError::Kind::fenced);
  std::int64_t token = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (gated_) throw fenced;
    token = changeCount_;
  }
  const std::int64_t generation = store_.readGeneration();
  const std::optional<std::string> bound = storedUserHash(store_);
  if (!bound) throw CloudSyncStoreError::accountMismatch();

  std::map<std::string, CloudUnknownResolution> resolved;
  for (const CloudInflight& send : store_.allInflight()) {
    if (send.state != CloudInflight::State::unknown || send.accountGeneration != generation)
      continue;
    if (store_.sendResult(send.attemptId)) continue;
    const std::string name = send.entity.recordName();
    const std::map<std::string, CloudRecord> found =
        track([&](std::int64_t given, const std::stop_token&) {
          if (given != generation)
            throw CloudSyncStoreError::staleAccountGeneration(given, generation);
          // Only "sid" is asked for: a lookup of no fields could never show whose save landed.
          return gateway.fetchRecords({name}, std::vector<std::string>{"sid"});
        });
    const CloudAccountState account = gateway.accountState();
    {
      std::lock_guard lock(shared_->mutex);
      if (gated_ || activeChanges_ > 0 || changeCount_ != token) throw fenced;
    }
    if (account.kind != CloudAccountState::Kind::available || account.userHash != *bound)
      throw fenced;
    if (const std::int64_t now = store_.readGeneration(); now != generation)
      throw CloudSyncStoreError::staleAccountGeneration(now, generation);

    const auto record = found.find(name);
    const std::string* sid = nullptr;
    if (record != found.end())
      if (auto field = record->second.fields.find("sid"); field != record->second.fields.end())
        sid = field->second.asString();
    if (sid && *sid == send.attemptId && record->second.systemFields) {
      store_.recordSaved(send.attemptId, CloudWriteGuard{generation, *bound},
                         *record->second.systemFields);
      resolved[send.attemptId] = CloudUnknownResolution::landed;
    } else {
      resolved[send.attemptId] = CloudUnknownResolution::notLanded;
    }
  }
  return resolved;
}

void CloudGenerationFence::requireUnfenced(Connection& connection) {
  if (CloudSyncStore::readFenced(connection)) throw CloudSyncStoreError::accountFenced();
}

}  // namespace kivo
