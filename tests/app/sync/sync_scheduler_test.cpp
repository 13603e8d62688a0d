// When automatic sync runs: after local changes, after each run by its outcome, on activation,
// waking and the network's return; the back-off and the service's Retry-After. A host stands
// in for the controller and answers each run with the outcome the test chose; the clock is
// moved by hand.
#include "syncui/sync_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "app/app_test_support.h"
#include "sync/sync_queue.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Outcome = AutomaticSyncOutcome;

class FakeHost final : public SyncSchedulerHost {
 public:
  explicit FakeHost(Clock& clock) : clock_(clock) {}
  bool paused() const override { return paused_; }
  bool busy() const override { return busy_; }
  void runAutomatically(std::function<void(AutomaticSyncOutcome)> done) override {
    runs.push_back(clock_.now());
    if (hold) {
      held = std::move(done);
      return;
    }
    Outcome outcome = Outcome::done(false);
    if (!outcomes.empty()) {
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    done(outcome);
  }
  void cancelAutomaticPass() override { ++cancels; }
  void probeService(std::function<void(bool)> done) override {
    probes.push_back(clock_.now());
    done(answers);
  }
  void pendingWorkFailed(const std::exception_ptr& error) override { failure = error; }
  void hideSecrets() override { ++hidden; }
  void showSecrets() override { ++shown; }

  bool paused_ = false;
  bool busy_ = false;
  bool hold = false;
  std::function<void(AutomaticSyncOutcome)> held;
  std::deque<Outcome> outcomes;
  std::vector<Timestamp> runs;
  std::vector<Timestamp> probes;
  bool answers = false;  // what a probe of the service hears
  int cancels = 0, hidden = 0, shown = 0;
  std::exception_ptr failure;

 private:
  Clock& clock_;
};

class SyncSchedulerTest : public test::EnvironmentTest {
 protected:
  SyncSchedulerTest() {
    make();
    SyncQueue(environment_->database()).bindAccount("acct-scheduler");
    start_ = clock_.now();
  }

  SyncScheduler& scheduler() {
    if (!scheduler_) {
      SyncSchedulerEvents events;
      events.activation = &activation_;
      events.observeSleep = [this](std::function<void(bool)> handler) {
        sleep_ = std::move(handler);
        return ObservationToken([this] { sleep_ = nullptr; });
      };
      events.observeNetwork = [this](std::function<void(bool)> handler) {
        network_ = std::move(handler);
        return ObservationToken([this] { network_ = nullptr; });
      };
      if (jitter_) events.jitter = [this] { return *jitter_; };
      if (changeAge_) events.changeAge = [this](const SyncPendingWork&) { return *changeAge_; };
      scheduler_ = std::make_unique<SyncScheduler>(host_, life_, environment_->database(), main_,
                                                   clock_, std::move(events));
    }
    return *scheduler_;
  }

  // Runs what is due now, wakes armed for no delay included.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      clock_.advance(0ns);
      runUntilIdle();
    }
  }
  // Moves the clock in small steps, running what falls due at its own time.
  void advance(Clock::Duration by) {
    const auto step = std::chrono::milliseconds(50);
    for (Clock::Duration moved{0}; moved < by; moved += step) {
      clock_.advance(std::min<Clock::Duration>(step, by - moved));
      settle();
    }
  }
  double secondsSinceStart(Timestamp t) const {
    return std::chrono::duration<double>(t - start_).count();
  }
  double secondsAhead(const std::optional<Timestamp>& t) const {
    return t ? std::chrono::duration<double>(*t - clock_.now()).count() : -1;
  }
  // Lets `count` armed wakes fire one after the other; their delays, to the millisecond.
  std::vector<double> waitOutTheWakes(int count) {
    std::vector<double> delays;
    for (int i = 0; i < count; ++i) {
      const double delay = secondsAhead(scheduler().deadline());
      delays.push_back(std::round(delay * 1000) / 1000);
      advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delay)));
    }
    return delays;
  }
  // Observes the pending work as the scheduler does, begun after it: `changed` runs for each
  // value that differs from the first one heard.
  ObservationToken observeAfterTheScheduler(std::function<void()> changed) {
    auto first = std::make_shared<std::optional<SyncPendingWork>>();
    return SyncPendingWork::observe(
        environment_->database(), main_, [](std::exception_ptr) {},
        [first, changed = std::move(changed)](const SyncPendingWork& work) {
          if (!*first)
            *first = work;
          else if (work != **first)
            changed();
        });
  }
  // Runs the main executor until `done`, at most 30 seconds.
  void runMainUntil(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      if (main_.runUntilIdle() == 0) std::this_thread::sleep_for(1ms);
    }
  }
  // A local change, delivered, after which the wake stands `expectAhead` seconds ahead. The pool
  // refetches its observations in the order they began and the main executor runs their values
  // in order, so once an observation begun after the scheduler's has heard the change, the
  // scheduler has too; the wake alone cannot tell when it already stood there.
  void edit(double expectAhead = 1.0) {
    scheduler();
    bool heard = false;
    const ObservationToken token = observeAfterTheScheduler([&] { heard = true; });
    insert("edit");
    ASSERT_NO_FATAL_FAILURE(runMainUntil([&] { return heard; }, "the change never arrived"));
    EXPECT_NEAR(secondsAhead(scheduler().deadline()), expectAhead, 1e-6);
  }

  FakeHost host_{clock_};
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  ManualApplicationActivation activation_{true};
  std::function<void(bool)> sleep_;
  std::function<void(bool)> network_;
  std::optional<double> jitter_;
  // How old each change is when it is heard of; none: the scheduler's own reckoning.
  std::optional<Clock::Duration> changeAge_ = Clock::Duration{0};
  Timestamp start_;
  std::unique_ptr<SyncScheduler> scheduler_;
};

TEST_F(SyncSchedulerTest, AStartChecksAtOnceAndEachOutcomeSetsTheNextRun) {
  // The pending work already there is not a second check one second later.
  insert("pending at start");
  host_.outcomes = {Outcome::blocked(), Outcome::later(), Outcome::done(true),
                    Outcome::done(false)};
  scheduler();
  settle();
  ASSERT_EQ(host_.runs.size(), 1u);
  EXPECT_EQ(secondsSinceStart(host_.runs[0]), 0);
  advance(299s);
  EXPECT_EQ(host_.runs.size(), 1u) << "a blocked run comes back after 300 s only";
  advance(1s);
  ASSERT_EQ(host_.runs.size(), 2u);
  EXPECT_NEAR(secondsSinceStart(host_.runs[1]), 300, 0.06);
  advance(2s);  // later
  advance(3s);  // done with more work
  ASSERT_EQ(host_.runs.size(), 4u);
  EXPECT_NEAR(secondsSinceStart(host_.runs[2]), 302, 0.11);
  EXPECT_NEAR(secondsSinceStart(host_.runs[3]), 305, 0.16);
  EXPECT_NEAR(secondsAhead(scheduler().deadline()), 60, 0.06) << "done without more work";
}

TEST_F(SyncSchedulerTest, EditsInABurstStartOneRunASecondAfterTheLast) {
  scheduler();
  settle();
  ASSERT_EQ(host_.runs.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    edit();
    advance(500ms);
  }
  EXPECT_EQ(host_.runs.size(), 1u) << "no run while the edits keep coming";
  const Timestamp last = clock_.now() - 500ms;
  advance(600ms);
  ASSERT_EQ(host_.runs.size(), 2u);
  EXPECT_NEAR(std::chrono::duration<double>(host_.runs[1] - last).count(), 1, 0.06);

  // A change armed one second ahead wins over the pause after a finished run.
  host_.hold = true;
  edit();
  advance(1s);
  ASSERT_EQ(host_.runs.size(), 3u);
  edit();
  host_.hold = false;
  std::exchange(host_.held, nullptr)(Outcome::done(false));
  EXPECT_NEAR(secondsAhead(scheduler().deadline()), 1, 1e-6);
}

TEST_F(SyncSchedulerTest, TheSecondAfterAChangeCountsFromWhenTheChangeBegan) {
  scheduler();
  settle();
  ASSERT_EQ(host_.runs.size(), 1u);
  // The change's age when it is heard of, and the wake that leaves.
  const struct {
    Clock::Duration age;
    double ahead;
  } cases[] = {{0ms, 1.0}, {300ms, 0.7}, {1s, 0}, {5s, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.age).count());
    advance(60s);  // past the pause after the run before
    const std::size_t runs = host_.runs.size();
    changeAge_ = c.age;
    edit(c.ahead);
    settle();
    EXPECT_EQ(host_.runs.size(), runs + (c.ahead == 0 ? 1 : 0));
  }
}

TEST_F(SyncSchedulerTest, AChangesOwnLongWriteIsInsideItsSecond) {
  changeAge_.reset();
  scheduler();
  settle();
  ASSERT_EQ(host_.runs.size(), 1u);
  // Heard after the scheduler, which observes the same way and began first.
  std::optional<double> ahead;
  const ObservationToken token =
      observeAfterTheScheduler([&] { ahead = secondsAhead(scheduler().deadline()); });
  // A note whose write takes 400 ms before it commits, as a large note's index work may.
  environment_->database().write([&](Connection& c) {
    std::this_thread::sleep_for(400ms);
    NoteRows::insertNote(c, newUUIDv7(clock_.now()), "long", clock_.now(), std::nullopt);
  });
  ASSERT_NO_FATAL_FAILURE(
      runMainUntil([&] { return ahead.has_value(); }, "the change never arrived"));
  EXPECT_GE(*ahead, 0);
  EXPECT_LE(*ahead, 0.6);

  // The same figures heard again later (as after another process's change) are no new change:
  // the second does not start again.
  const double first = *ahead;
  ahead.reset();
  environment_->database().pool()->refreshObservations();
  ASSERT_NO_FATAL_FAILURE(
      runMainUntil([&] { return ahead.has_value(); }, "the figures never came again"));
  EXPECT_LE(*ahead, first);
}

TEST_F(SyncSchedulerTest, FailuresBackOffWithJitter) {
  host_.outcomes = {Outcome::retry(std::nullopt), Outcome::retry(std::nullopt)};
  scheduler();
  settle();
  const double first = secondsAhead(scheduler().deadline());
  EXPECT_GE(first, 1.6);
  EXPECT_LE(first, 2.4);
  advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(first)) + 1ms);
  ASSERT_EQ(host_.runs.size(), 2u);
  const double second = secondsAhead(scheduler().deadline());
  EXPECT_GE(second, 3.2);
  EXPECT_LE(second, 4.8);
  EXPECT_EQ(scheduler().retrySchedule().failures, 2);
  EXPECT_NEAR(secondsAhead(scheduler().retryNotBefore()), second, 1e-6);

  // A finished run forgets the failures and both not-before times.
  advance(5s);
  ASSERT_EQ(host_.runs.size(), 3u);
  EXPECT_EQ(scheduler().retrySchedule().failures, 0);
  EXPECT_FALSE(scheduler().retryNotBefore().has_value());
  EXPECT_FALSE(scheduler().serverNotBefore().has_value());
}

TEST_F(SyncSchedulerTest, WithoutJitterTheDelaysDoubleUpToFiveMinutes) {
  jitter_ = 1.0;
  host_.outcomes.assign(10, Outcome::retry(std::nullopt));
  scheduler();
  settle();
  const std::vector<double> delays = waitOutTheWakes(10);
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
}

// A run that moved nothing while its changes wait comes back no sooner than an idle one, then
// less often, whatever it wrote meanwhile; one that moves again forgets it.
TEST_F(SyncSchedulerTest, RunsThatMoveNothingBackOffFromTheIdlePause) {
  jitter_ = 1.0;
  host_.outcomes.assign(9, Outcome::stalled());
  scheduler();
  settle();
  std::vector<double> delays;
  for (int i = 0; i < 9; ++i) {
    const double delay = secondsAhead(scheduler().deadline());
    delays.push_back(std::round(delay * 1000) / 1000);
    // What the run wrote reaches the scheduler as a local change: it brings nothing earlier.
    if (i == 0) edit(60);
    advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delay)));
  }
  EXPECT_EQ(delays, (std::vector<double>{60, 60, 60, 60, 60, 64, 128, 256, 300}));
  EXPECT_EQ(host_.runs.size(), 10u);
  EXPECT_EQ(scheduler().retrySchedule().failures, 0) << "the tenth run was done";
  EXPECT_FALSE(scheduler().retryNotBefore().has_value());
}

// A service that did not answer is backed off from as before, and asked every few seconds
// whether it answers again; once it does, the run comes at the next probe, not after minutes.
// One that answered with an error is not probed: it is up, and the back-off alone holds.
TEST_F(SyncSchedulerTest, AServiceThatAnswersAgainIsRunAtTheNextProbeNotAfterTheBackOff) {
  jitter_ = 1.2;
  for (const Outcome failure : {Outcome::unanswered(), Outcome::retry(std::nullopt)}) {
    SCOPED_TRACE(failure.kind == Outcome::Kind::unanswered ? "unanswered" : "answered");
    scheduler_.reset();
    host_.runs.clear();
    host_.probes.clear();
    host_.answers = false;
    host_.outcomes.assign(12, failure);
    scheduler();
    settle();
    const std::vector<double> delays = waitOutTheWakes(11);
    // The runs keep the back-off while nothing answers.
    EXPECT_EQ(delays,
              (std::vector<double>{2.4, 4.8, 9.6, 19.2, 38.4, 76.8, 153.6, 307.2, 360, 360, 360}));
    ASSERT_EQ(host_.runs.size(), 12u);
    const std::size_t probesWhileDown = host_.probes.size();
    if (failure.kind == Outcome::Kind::unanswered)
      EXPECT_EQ(probesWhileDown, 1u + 3u + 7u + 15u + 30u + 3 * 35u) << "one every ten seconds";
    else
      EXPECT_EQ(probesWhileDown, 0u);

    // The service answers again 100 s into the twelfth back-off of 360 s.
    advance(100s);
    host_.answers = true;
    const Timestamp back = clock_.now();
    while (host_.runs.size() < 13 && clock_.now() - back < 300s) advance(1s);
    ASSERT_EQ(host_.runs.size(), 13u);
    const double waited = std::chrono::duration<double>(host_.runs.back() - back).count();
    if (failure.kind == Outcome::Kind::unanswered) {
      EXPECT_LE(waited, SyncScheduler::kProbeSeconds);
      EXPECT_EQ(scheduler().retrySchedule().failures, 0) << "the run after the probe was done";
    } else {
      EXPECT_GT(waited, 200);
      EXPECT_EQ(host_.probes.size(), 0u);
    }
  }
}

TEST_F(SyncSchedulerTest, NoRunBeforeTheServicesRetryAfterWhateverHappens) {
  jitter_ = 1.0;
  host_.outcomes = {Outcome::retry(120.0)};
  scheduler();
  settle();
  ASSERT_EQ(host_.runs.size(), 1u);
  EXPECT_NEAR(secondsAhead(scheduler().retryNotBefore()), 120, 1e-6);
  EXPECT_NEAR(secondsAhead(scheduler().serverNotBefore()), 120, 1e-6);
  advance(10s);
  activation_.setActive(false);
  activation_.setActive(true);
  edit(110);
  sleep_(true);
  sleep_(false);
  advance(109s);
  EXPECT_EQ(host_.runs.size(), 1u) << "a run before the service's Retry-After";
  advance(1s);
  ASSERT_EQ(host_.runs.size(), 2u);
  EXPECT_NEAR(secondsSinceStart(host_.runs[1]), 120, 0.06);
  EXPECT_EQ(host_.hidden, 1);
  EXPECT_EQ(host_.shown, 1);
}

TEST_F(SyncSchedulerTest, ARetryAfterThatMeansNothingIsIgnored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double after : {0.0, -5.0, inf, nan}) {
    SCOPED_TRACE(after);
    scheduler_.reset();
    jitter_ = 1.0;
    host_.outcomes = {Outcome::retry(after)};
    scheduler();
    settle();
    EXPECT_FALSE(scheduler().serverNotBefore().has_value());
    EXPECT_NEAR(secondsAhead(scheduler().deadline()), 2, 1e-6);
  }
}

TEST_F(SyncSchedulerTest, TheNetworksReturnForgetsTheBackOffButNotTheService) {
  jitter_ = 1.0;
  host_.outcomes = {Outcome::retry(std::nullopt), Outcome::retry(std::nullopt),
                    Outcome::retry(std::nullopt)};
  scheduler();
  settle();
  advance(2s);
  advance(4s);
  ASSERT_EQ(host_.runs.size(), 3u);
  EXPECT_EQ(scheduler().retrySchedule().failures, 3);
  network_(false);
  advance(8s);
  EXPECT_EQ(host_.runs.size(), 3u) << "offline: no run";
  EXPECT_NEAR(secondsAhead(scheduler().deadline()), 30, 1e-6);
  network_(true);
  settle();
  ASSERT_EQ(host_.runs.size(), 4u) << "the network's return checks at once";
  EXPECT_EQ(scheduler().retrySchedule().failures, 0);
  // A usable path reported again without an outage changes nothing.
  const auto armed = scheduler().deadline();
  network_(true);
  EXPECT_EQ(scheduler().deadline(), armed);

  // A Retry-After stays through an outage.
  scheduler_.reset();
  host_.outcomes = {Outcome::retry(100.0)};
  scheduler();
  settle();
  network_(false);
  network_(true);
  EXPECT_EQ(scheduler().retryNotBefore(), scheduler().serverNotBefore());
  EXPECT_NEAR(secondsAhead(scheduler().deadline()), 100, 1e-6);
}

TEST_F(SyncSchedulerTest, ArmingWithoutReplacingOnlyBringsTheWakeEarlier) {
  scheduler();
  settle();
  scheduler().schedule(10, true);
  scheduler().schedule(60, false);
  EXPECT_NEAR(secondsAhead(scheduler().deadline()), 10, 1e-6);
  scheduler().schedule(60, true);
  EXPECT_NEAR(secondsAhead(scheduler().deadline()), 60, 1e-6);
}

TEST_F(SyncSchedulerTest, SleepPauseAndStopArmNothing) {
  scheduler();
  settle();
  EXPECT_TRUE(scheduler().deadline().has_value());
  sleep_(true);
  EXPECT_FALSE(scheduler().deadline().has_value()) << "going to sleep cancels the wake";
  sleep_(false);
  settle();
  EXPECT_EQ(host_.runs.size(), 2u) << "waking checks at once";

  host_.paused_ = true;
  edit(60);  // the wake armed before the pause stays; nothing new is armed
  scheduler().setActive(true);
  advance(61s);
  EXPECT_EQ(host_.runs.size(), 2u) << "a paused library never runs";
  EXPECT_FALSE(scheduler().deadline().has_value());
  host_.paused_ = false;
  scheduler().schedule(0, false);
  settle();
  EXPECT_EQ(host_.runs.size(), 3u) << "the end of a pause checks at once";

  // A run in progress completes after a stop; nothing follows it.
  host_.hold = true;
  advance(60s);
  ASSERT_EQ(host_.runs.size(), 4u);
  bool waited = false;
  scheduler().stopAndWait([&] { waited = true; });
  EXPECT_EQ(host_.cancels, 1) << "the automatic pass is cancelled";
  EXPECT_FALSE(waited) << "the run has not ended yet";
  EXPECT_EQ(activation_.observerCount(), 0u);
  EXPECT_FALSE(static_cast<bool>(sleep_)) << "the sleep observation ended";
  std::exchange(host_.held, nullptr)(Outcome::done(true));
  EXPECT_TRUE(waited);
  scheduler().setActive(true);
  advance(10s);
  EXPECT_EQ(host_.runs.size(), 4u);
  EXPECT_FALSE(scheduler().deadline().has_value());
}

TEST_F(SyncSchedulerTest, ABusyControllerIsAskedAgainTwoSecondsLater) {
  host_.busy_ = true;
  scheduler();
  settle();
  EXPECT_TRUE(host_.runs.empty());
  EXPECT_NEAR(secondsAhead(scheduler().deadline()), 2, 1e-6);
  host_.busy_ = false;
  advance(2s);
  EXPECT_EQ(host_.runs.size(), 1u);
  // A host that went away runs nothing more.
  life_.reset();
  scheduler().schedule(0, true);
  advance(1s);
  EXPECT_EQ(host_.runs.size(), 1u);
}

}  // namespace
}  // namespace kivo
