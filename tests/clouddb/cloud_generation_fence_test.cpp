#include "clouddb/cloud_generation_fence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud_store_fixture.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "scripted_cloud_gateway.h"

using namespace kivo;
using namespace kivo::test;
using Step = CloudGenerationFence::Step;

namespace {

// Waits for a condition that another thread makes true; fails the test after a generous while.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A door that a test opens once; waiters ignore every stop request.
class Door {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// One library with its store, a manual clock, a gateway of user "hash-A" and a fence.
struct World {
  explicit World(double drainTimeout = 10, CloudGenerationFence::CancelOperations cancel = {})
      : drainTimeout(drainTimeout), cancel(std::move(cancel)) {}

  CloudGenerationFence& fence() {
    if (!fence_)
      fence_ = std::make_unique<CloudGenerationFence>(
          store, drainTimeout, cancel,
          [this](Step step) {
            std::lock_guard lock(traceMutex);
            steps.push_back(step);
          },
          clock);
    return *fence_;
  }
  std::vector<Step> trace() {
    std::lock_guard lock(traceMutex);
    return steps;
  }
  std::int64_t bind() { return store.bindAccount("A", "iCloud.test", "KivoNotes", "hash-A"); }
  void send(const std::string& entity, const std::string& attemptId, CloudInflight::State state) {
    store.insertInflight(sendOf(noteRef(entity), attemptId, store.readGeneration()));
    if (state != CloudInflight::State::prepared) store.setInflightState(attemptId, state);
  }
  std::string stateOf(const std::string& attemptId) {
    return scalar<std::string>(db, "SELECT state FROM ck_inflight WHERE attemptId=?", attemptId)
        .value_or("gone");
  }
  std::int64_t generation() { return store.readGeneration(); }

  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store{db};
  ManualClock clock;
  ScriptedCloudGateway gateway{CloudAccountState::available("hash-A")};
  double drainTimeout;
  CloudGenerationFence::CancelOperations cancel;
  std::mutex traceMutex;
  std::vector<Step> steps;
  // Last: it may still wait for a cancellation that uses the members above.
  std::unique_ptr<CloudGenerationFence> fence_;
};

const std::vector<Step> kWholeFence = {Step::sendsGated, Step::operationsDrained,
                                       Step::inflightMarkedUnknown, Step::engineStateCleared,
                                       Step::generationBumped};

template <class F>
std::optional<CloudSyncStoreError::Kind> storeRefusal(F write) {
  try {
    write();
  } catch (const CloudSyncStoreError& error) {
    return error.kind();
  }
  return std::nullopt;
}

bool fencedError(const std::function<void()>& run) {
  try {
    run();
  } catch (const CloudSyncError& error) {
    return error.kind() == CloudSyncError::Kind::fenced;
  }
  return false;
}

}  // namespace

TEST(CloudGenerationFence, AdvancingCutsTheOldGenerationOffUntilTheSameUserIsBack) {
  World w;
  const std::int64_t first = w.bind();
  w.send("a", "att-sending", CloudInflight::State::sending);
  w.send("b", "att-prepared", CloudInflight::State::prepared);
  w.store.recordSendResult("att-prepared", first, CloudSaveOutcome::saved("sys"));
  w.store.saveEngineState(first, "engine");

  EXPECT_TRUE(w.fence().advanceGeneration());
  EXPECT_EQ(w.trace(), kWholeFence);
  EXPECT_EQ(w.stateOf("att-sending"), "unknown");
  EXPECT_EQ(w.stateOf("att-prepared"), "prepared");
  EXPECT_EQ(w.store.loadEngineState(), std::nullopt);
  EXPECT_EQ(w.generation(), first + 1);
  EXPECT_TRUE(w.store.readFenced());
  EXPECT_TRUE(w.fence().gated());
  EXPECT_FALSE(w.fence().lastDrainTimedOut());

  bool ran = false;
  EXPECT_TRUE(
      fencedError([&] { w.fence().track([&](std::int64_t, std::stop_token) { ran = true; }); }));
  EXPECT_FALSE(ran);
  const auto lateResult = [&] {
    w.store.recordSendResult("att-sending", first, CloudSaveOutcome::saved("late"));
  };
  EXPECT_EQ(storeRefusal(lateResult), CloudSyncStoreError::Kind::accountFenced);

  // Another user cannot open the gate.
  w.gateway.answerAccount({CloudAccountState::available("hash-B")});
  EXPECT_EQ(w.fence().lift(w.gateway).kind, CloudAccountState::Kind::temporarilyUnavailable);
  EXPECT_TRUE(w.fence().gated());
  EXPECT_TRUE(w.store.readFenced());

  w.gateway.answerAccount({CloudAccountState::available("hash-A")});
  EXPECT_EQ(w.fence().lift(w.gateway), CloudAccountState::available("hash-A"));
  EXPECT_FALSE(w.fence().gated());
  EXPECT_FALSE(w.store.readFenced());
  EXPECT_EQ(w.trace().back(), Step::lifted);
  const std::int64_t current = w.generation();
  EXPECT_GT(current, first + 1);
  // The sends still in flight and their results move into the current generation...
  EXPECT_EQ(w.store.inflight("att-sending")->accountGeneration, current);
  EXPECT_EQ(w.store.inflight("att-prepared")->accountGeneration, current);
  EXPECT_EQ(w.store.sendResult("att-prepared")->first, current);
  // ...while an answer meant for the old generation stays refused.
  EXPECT_EQ(storeRefusal(lateResult), CloudSyncStoreError::Kind::staleAccountGeneration);
  EXPECT_EQ(w.fence().track([](std::int64_t generation, std::stop_token) { return generation; }),
            current);
}

TEST(CloudGenerationFence, ADrainThatRunsOutOfTimeEndsAtTheDeadlineAndTheLateWriteIsRefused) {
  struct Case {
    const char* name;
    bool jobIgnoresStop;  // else the gateway's cancellation hangs
  };
  for (const Case& c : {Case{"tracked job ignores its stop token", true},
                        Case{"gateway cancellation hangs", false}}) {
    SCOPED_TRACE(c.name);
    Door door;
    World w(10, c.jobIgnoresStop ? CloudGenerationFence::CancelOperations([] {})
                                 : CloudGenerationFence::CancelOperations([&] { door.wait(); }));
    const std::int64_t first = w.bind();
    w.send("a", "att-a", CloudInflight::State::sending);

    std::promise<void> started;
    std::optional<CloudSyncStoreError::Kind> lateRefusal;
    std::thread job;
    if (c.jobIgnoresStop)
      job = std::thread([&] {
        w.fence().track([&](std::int64_t generation, std::stop_token) {
          started.set_value();
          door.wait();
          lateRefusal = storeRefusal([&] {
            w.store.recordSendResult("att-a", generation, CloudSaveOutcome::saved("late"));
          });
        });
      });
    else
      started.set_value();
    started.get_future().wait();

    std::future<bool> fenced =
        std::async(std::launch::async, [&] { return w.fence().advanceGeneration(); });
    ASSERT_TRUE(eventually([&] { return w.clock.scheduledCount() > 0; }));
    EXPECT_EQ(fenced.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // A lift while the fence runs gives up before it asks the gateway anything.
    EXPECT_EQ(w.fence().lift(w.gateway).kind, CloudAccountState::Kind::temporarilyUnavailable);
    EXPECT_EQ(w.gateway.prepareCalls(), 0);

    w.clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(fenced.get());
    EXPECT_EQ(w.trace(),
              (std::vector<Step>{Step::sendsGated, Step::drainTimedOut, Step::inflightMarkedUnknown,
                                 Step::engineStateCleared, Step::generationBumped}));
    EXPECT_TRUE(w.fence().lastDrainTimedOut());
    EXPECT_EQ(w.stateOf("att-a"), "unknown");

    // The job wakes long after, once the same user is back: its generation is the old one.
    w.clock.advance(std::chrono::seconds(20));
    EXPECT_EQ(w.fence().lift(w.gateway), CloudAccountState::available("hash-A"));
    door.open();
    if (job.joinable()) job.join();
    if (c.jobIgnoresStop) {
      EXPECT_EQ(lateRefusal, CloudSyncStoreError::Kind::staleAccountGeneration);
    }
    EXPECT_GT(w.generation(), first + 1);
  }
}

TEST(CloudGenerationFence, AFailedWriteIsLoggedLeftOutOfTheTraceAndTheNextLiftRaisesTheGeneration) {
  struct Case {
    const char* name;
    const char* hook;
    const char* unhook;
    std::vector<Step> missing;
  };
  const Case cases[] = {
      {"fence flag",
       "CREATE TRIGGER hook BEFORE UPDATE OF fenced ON ck_state BEGIN SELECT RAISE(ABORT,'hook'); "
       "END",
       "DROP TRIGGER hook",
       {Step::sendsGated}},
      {"sends on the wire",
       "CREATE TRIGGER hook BEFORE UPDATE OF state ON ck_inflight BEGIN SELECT "
       "RAISE(ABORT,'hook'); END",
       "DROP TRIGGER hook",
       {Step::inflightMarkedUnknown}},
      {"engine state",
       "CREATE TRIGGER hook BEFORE UPDATE OF engineState ON ck_state BEGIN SELECT "
       "RAISE(ABORT,'hook'); END",
       "DROP TRIGGER hook",
       {Step::engineStateCleared}},
      {"generation",
       "CREATE TRIGGER hook BEFORE UPDATE OF generation ON ck_state BEGIN SELECT "
       "RAISE(ABORT,'hook'); END",
       "DROP TRIGGER hook",
       {Step::generationBumped}},
      {"read-only database",
       "PRAGMA query_only=1",
       "PRAGMA query_only=0",
       {Step::sendsGated, Step::inflightMarkedUnknown, Step::engineStateCleared,
        Step::generationBumped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::int64_t first = w.bind();
    w.send("a", "att-a", CloudInflight::State::sending);
    // Outside a transaction, since a read-only connection cannot begin one to write.
    const auto run = [&](const char* sql) {
      w.db.pool()->writeWithoutTransaction([&](Connection& db) { db.execute(sql); });
    };
    run(c.hook);

    ScopedLogCapture log;
    EXPECT_TRUE(w.fence().advanceGeneration());
    std::vector<Step> expected;
    for (Step step : kWholeFence)
      if (std::find(c.missing.begin(), c.missing.end(), step) == c.missing.end())
        expected.push_back(step);
    EXPECT_EQ(w.trace(), expected);
    EXPECT_EQ(log.count(LogLevel::error, "could not"), c.missing.size());
    EXPECT_TRUE(w.fence().gated());
    EXPECT_TRUE(fencedError([&] { w.fence().track([](std::int64_t, std::stop_token) {}); }));

    run(c.unhook);
    const std::int64_t beforeLift = w.generation();
    EXPECT_EQ(w.fence().lift(w.gateway), CloudAccountState::available("hash-A"));
    EXPECT_EQ(w.generation(), beforeLift + 1);
    EXPECT_GT(w.generation(), first);
    EXPECT_FALSE(w.store.readFenced());
  }
}

TEST(CloudGenerationFence, AnAccountChangeFenceThrowsItsFirstFailedWriteAndStaysClosed) {
  World w;
  const std::int64_t first = w.bind();
  w.send("a", "att-a", CloudInflight::State::sending);
  exec(w.db,
       "CREATE TRIGGER hook BEFORE UPDATE OF generation ON ck_state BEGIN SELECT "
       "RAISE(ABORT,'hook'); END");
  EXPECT_ANY_THROW(w.fence().fenceForAccountChange());
  EXPECT_EQ(w.trace(), (std::vector<Step>{Step::sendsGated, Step::operationsDrained,
                                          Step::inflightMarkedUnknown, Step::engineStateCleared}));
  EXPECT_EQ(w.stateOf("att-a"), "unknown");
  EXPECT_EQ(w.generation(), first);
  EXPECT_TRUE(w.fence().gated());

  // The failed fence no longer counts as running: the next lift goes through.
  exec(w.db, "DROP TRIGGER hook");
  EXPECT_EQ(w.fence().lift(w.gateway), CloudAccountState::available("hash-A"));
  EXPECT_EQ(w.generation(), first + 1);
}

TEST(CloudGenerationFence, AccountDecisionsAndTheLiftOfAFenceLeftClosedByAnEarlierRun) {
  using Kind = CloudAccountState::Kind;
  using Reason = CloudAccountDecision::PauseReason;
  struct Case {
    const char* name;
    bool bound;
    CloudAccountState account;
    CloudAccountDecision expected;
  };
  const Case cases[] = {
      {"signed out", true, CloudAccountState::of(Kind::noAccount),
       CloudAccountDecision::pause(Reason::signedOut)},
      {"restricted", true, CloudAccountState::of(Kind::restricted),
       CloudAccountDecision::pause(Reason::restricted)},
      {"unavailable for now", true, CloudAccountState::of(Kind::temporarilyUnavailable),
       CloudAccountDecision::of(CloudAccountDecision::Kind::waitForAccount)},
      {"undetermined", true, CloudAccountState::of(Kind::couldNotDetermine),
       CloudAccountDecision::of(CloudAccountDecision::Kind::waitForAccount)},
      {"never bound", false, CloudAccountState::available("hash-A"),
       CloudAccountDecision::of(CloudAccountDecision::Kind::firstBind)},
      {"another user", true, CloudAccountState::available("hash-B"),
       CloudAccountDecision::pause(Reason::accountChanged)},
      {"the bound user", true, CloudAccountState::available("hash-A"),
       CloudAccountDecision::of(CloudAccountDecision::Kind::resume)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.bound) w.bind();
    w.send("a", "att-a", CloudInflight::State::unknown);
    w.store.recordSendResult("att-a", w.generation(), CloudSaveOutcome::saved("sys"));
    // What an earlier run left: a raised flag and sends of an older generation.
    w.store.setFenced(true);
    w.store.bumpGeneration();
    const std::int64_t before = w.generation();
    w.gateway.answerAccount({c.account});

    EXPECT_TRUE(w.fence().gated());
    EXPECT_EQ(w.fence().evaluateAccount(w.gateway), c.expected);
    const bool resumed = c.expected.kind == CloudAccountDecision::Kind::resume;
    EXPECT_EQ(w.fence().gated(), !resumed);
    EXPECT_EQ(w.store.readFenced(), !resumed);
    EXPECT_EQ(w.gateway.prepareCalls(), resumed ? 1 : 0);
    EXPECT_EQ(w.generation(), resumed ? before + 1 : before);
    if (resumed) {
      EXPECT_EQ(w.store.inflight("att-a")->accountGeneration, before + 1);
      EXPECT_EQ(w.store.sendResult("att-a")->first, before + 1);
    }
  }
}

TEST(CloudGenerationFence, AFirstBindOpensOnlyAGateThatHoldsNoBoundUsersSends) {
  struct Case {
    const char* name;
    bool bound;
    bool closed;
    bool opens;
  };
  const Case cases[] = {
      {"stopped before any bind", false, true, true},
      {"never closed", false, false, true},
      {"bound and stopped", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.bound) w.bind();
    const std::int64_t stopped = w.generation();
    if (c.closed) w.fence().advanceGeneration();
    const std::int64_t before = w.generation();

    EXPECT_EQ(w.fence().openForFirstBind(), c.opens);
    EXPECT_EQ(w.fence().gated(), !c.opens);
    EXPECT_EQ(w.store.readFenced(), !c.opens);
    // Opening raises the generation once more; an open gate is left as it is.
    EXPECT_EQ(w.generation(), c.opens && c.closed ? before + 1 : before);
    if (!c.opens) continue;
    // The stopped run's late answer stays refused; one of the current generation is taken.
    const auto late = [&] {
      w.store.recordSendResult("kb-late", stopped, CloudSaveOutcome::saved("late"));
    };
    EXPECT_EQ(
        storeRefusal(late),
        c.closed ? std::optional(CloudSyncStoreError::Kind::staleAccountGeneration) : std::nullopt);
    w.store.recordSendResult("kb-now", w.generation(), CloudSaveOutcome::saved("now"));
    EXPECT_TRUE(w.store.sendResult("kb-now").has_value());
  }
}

TEST(CloudGenerationFence, UnknownSendsOfTheCurrentGenerationAreLookedUpByTheirAttemptId) {
  World w;
  w.bind();
  w.send("old", "att-old", CloudInflight::State::unknown);
  w.store.bumpGeneration();
  w.send("landed", "att-landed", CloudInflight::State::unknown);
  w.send("other", "att-other", CloudInflight::State::unknown);
  w.send("nosid", "att-nosid", CloudInflight::State::unknown);
  w.send("gone", "att-gone", CloudInflight::State::unknown);
  w.send("result", "att-result", CloudInflight::State::unknown);
  w.store.recordSendResult("att-result", w.generation(), CloudSaveOutcome::saved("sys"));
  w.send("sending", "att-sending", CloudInflight::State::sending);
  const auto record = [](const std::string& entity, std::optional<std::string> sid) {
    CloudRecord r{noteRef(entity).recordName(), CloudRecordType::entity, {}, "sys:" + entity};
    r.fields["v"] = CloudValue::integer(1);
    if (sid) r.fields["sid"] = CloudValue::string(*sid);
    return r;
  };
  for (const char* entity : {"old", "landed", "result", "sending"})
    w.gateway.putRecord(record(entity, std::string("att-") + entity));
  w.gateway.putRecord(record("other", "att-someone-else"));
  w.gateway.putRecord(record("nosid", std::nullopt));

  const std::map<std::string, CloudUnknownResolution> expected = {
      {"att-landed", CloudUnknownResolution::landed},
      {"att-other", CloudUnknownResolution::notLanded},
      {"att-nosid", CloudUnknownResolution::notLanded},
      {"att-gone", CloudUnknownResolution::notLanded}};
  EXPECT_EQ(w.fence().resolveUnknownSends(w.gateway), expected);
  EXPECT_EQ(w.gateway.fetchCalls(), 4);
  EXPECT_EQ(w.stateOf("att-landed"), "gone");
  EXPECT_EQ(w.store.basePair(noteRef("landed"))->systemFields, "sys:landed");
  for (const char* attempt : {"att-other", "att-nosid", "att-gone", "att-old", "att-result"})
    EXPECT_EQ(w.stateOf(attempt), "unknown") << attempt;

  // Closed gate, or no bound user: nothing is looked up.
  w.fence().advanceGeneration();
  EXPECT_TRUE(fencedError([&] { w.fence().resolveUnknownSends(w.gateway); }));
  World unbound;
  EXPECT_EQ(storeRefusal([&] { unbound.fence().resolveUnknownSends(unbound.gateway); }),
            CloudSyncStoreError::Kind::accountMismatch);
  EXPECT_EQ(w.gateway.fetchCalls(), 4);
}

TEST(CloudGenerationFence, DrainTimeoutsFromOutsideNeverAbortOrHang) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double seconds : {1e300, inf, 9.3e9, nan, -5.0}) {
    SCOPED_TRACE(seconds);
    World w(seconds, [] {});
    w.bind();
    const bool inTime = w.fence().advanceGeneration();
    // A wait cut to nothing may miss the cancellation's end; a long one never does.
    if (seconds > 0) {
      EXPECT_TRUE(inTime);
    }
    EXPECT_EQ(w.trace().size(), kWholeFence.size());
  }
}

TEST(CloudWriteGuard, VerifiesTheGenerationAndTheBoundUser) {
  World w;
  EXPECT_EQ(storeRefusal([&] {
              w.db.read([&](Connection& c) { CloudWriteGuard{0, "hash-A"}.verify(c); });
            }),
            CloudSyncStoreError::Kind::accountMismatch);
  const std::int64_t generation = w.bind();
  const auto verify = [&](CloudWriteGuard guard) {
    return storeRefusal([&] { w.db.read([&](Connection& c) { guard.verify(c); }); });
  };
  EXPECT_EQ(verify({generation, "hash-A"}), std::nullopt);
  EXPECT_EQ(verify({generation, "hash-B"}), CloudSyncStoreError::Kind::accountMismatch);
  EXPECT_EQ(verify({generation - 1, "hash-A"}), CloudSyncStoreError::Kind::staleAccountGeneration);
}
