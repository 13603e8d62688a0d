#include "cloudsyncui/cloud_sync_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "sync/sync_queue.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Reason = CloudSyncScheduler::Reason;
using Outcome = CloudSyncScheduler::Outcome;

// The scheduler over the fixture's library on a manual clock, with a run that records each
// cycle and answers as the test says; a held cycle ends only when the test lets it.
class CloudSyncSchedulerTest : public test::EnvironmentTest {
 protected:
  struct Cycle {
    Reason reason;
    double at;  // seconds since the scheduler was made
  };

  CloudSyncSchedulerTest() {
    make();
    // Local changes are recorded only for a library whose sync is on.
    SyncQueue(environment_->database()).bindAccount("acct-cloud-scheduler");
    start_ = clock_.continuousNow();
  }

  CloudSyncScheduler& scheduler() {
    if (!scheduler_) {
      CloudSyncScheduler::Events events;
      events.activation = &activation_;
      events.observeSleep = [this](std::function<void(bool)> handler) {
        sleep_ = std::move(handler);
        return ObservationToken([this] { sleep_ = nullptr; });
      };
      scheduler_ = std::make_unique<CloudSyncScheduler>(
          environment_->database(), CloudSyncScheduler::Timing{},
          [this](Reason reason, std::function<void(Outcome)> done) {
            ++running_;
            overlapped_ = overlapped_ || running_ > 1;
            cycles_.push_back({reason, now()});
            auto finish = [this, done = std::move(done)](Outcome outcome) {
              --running_;
              done(outcome);
            };
            if (hold_) {
              held_ = std::move(finish);
              return;
            }
            Outcome outcome = Outcome::of(Outcome::Kind::done);
            if (!outcomes_.empty()) {
              outcome = outcomes_.front();
              outcomes_.pop_front();
            }
            finish(outcome);
          },
          main_, clock_, std::move(events));
    }
    return *scheduler_;
  }

  double now() const { return std::chrono::duration<double>(clock_.continuousNow() - start_).count(); }
  double dueIn() const {
    const auto due = scheduler_->dueAt();
    return due ? std::chrono::duration<double>(*due - clock_.continuousNow()).count() : -1;
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      clock_.advance(0ns);
      runUntilIdle();
    }
  }
  // Moves the clock in small steps, running what falls due at its own time.
  void advance(Clock::Duration by) {
    const auto step = 50ms;
    for (Clock::Duration moved{0}; moved < by; moved += step) {
      clock_.advance(std::min<Clock::Duration>(step, by - moved));
      settle();
    }
  }
  // A local edit, delivered once the scheduler armed its debounce for it.
  void edit() {
    insert("edit");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(scheduler_->nextReason() == Reason::localChange && std::abs(dueIn() - 1.5) < 1e-6)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the change never arrived";
      if (main_.runUntilIdle() == 0) std::this_thread::sleep_for(1ms);
    }
  }

  ManualApplicationActivation activation_{true};
  std::function<void(bool)> sleep_;
  std::deque<Outcome> outcomes_;
  std::vector<Cycle> cycles_;
  bool hold_ = false;
  std::function<void(Outcome)> held_;
  int running_ = 0;
  bool overlapped_ = false;
  Clock::Duration start_{};
  std::unique_ptr<CloudSyncScheduler> scheduler_;
};

TEST_F(CloudSyncSchedulerTest, EachOutcomeArmsTheNextWake) {
  struct Case {
    const char* name;
    Outcome outcome;
    double wait;
    Reason reason;
  };
  const std::vector<Case> cases = {
      {"retry after 2 s waits the floor", Outcome::retry(2), 5, Reason::retry},
      {"retry after 5 s", Outcome::retry(5), 5, Reason::retry},
      {"retry after 60 s", Outcome::retry(60), 60, Reason::retry},
      {"a negative delay waits the floor", Outcome::retry(-3), 5, Reason::retry},
      {"later runs the same reason again", Outcome::of(Outcome::Kind::later), 2, Reason::foreground},
      {"done waits the interval", Outcome::of(Outcome::Kind::done), 300, Reason::timer},
      {"needsPerson waits its interval", Outcome::of(Outcome::Kind::needsPerson), 300,
       Reason::timer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scheduler_.reset();
    cycles_.clear();
    scheduler().start();
    settle();
    ASSERT_EQ(scheduler().nextReason(), Reason::timer) << "nothing pending: the periodic wake";
    // An activation runs a foreground cycle at once, which answers the case's outcome.
    outcomes_ = {c.outcome};
    activation_.setActive(false);
    activation_.setActive(true);
    settle();
    ASSERT_EQ(cycles_.size(), 1u);
    EXPECT_EQ(cycles_[0].reason, Reason::foreground);
    EXPECT_EQ(scheduler().nextReason(), c.reason);
    EXPECT_NEAR(dueIn(), c.wait, 1e-6);
    // It runs at that time, not before.
    advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(c.wait)) -
            100ms);
    EXPECT_EQ(cycles_.size(), 1u);
    advance(200ms);
    ASSERT_EQ(cycles_.size(), 2u);
    EXPECT_EQ(cycles_[1].reason, c.reason);
  }
  // A stop outcome ends the scheduling for good.
  scheduler_.reset();
  scheduler().start();
  outcomes_ = {Outcome::of(Outcome::Kind::stop)};
  activation_.setActive(false);
  activation_.setActive(true);
  settle();
  EXPECT_TRUE(scheduler().stopped());
  EXPECT_FALSE(scheduler().nextReason());
  EXPECT_EQ(activation_.observerCount(), 0u);
}

TEST_F(CloudSyncSchedulerTest, AWakeDuringACycleComesBackASecondAfterItAndCyclesNeverOverlap) {
  scheduler().start();
  settle();
  hold_ = true;
  activation_.setActive(false);
  activation_.setActive(true);
  settle();
  ASSERT_EQ(cycles_.size(), 1u);
  ASSERT_TRUE(scheduler().running());
  // The computer wakes while the cycle runs: its wake fires at once and finds the cycle.
  ASSERT_TRUE(sleep_);
  sleep_(true);
  sleep_(false);
  settle();
  EXPECT_EQ(cycles_.size(), 1u);
  EXPECT_EQ(scheduler().nextReason(), Reason::foreground);
  EXPECT_NEAR(dueIn(), 1, 1e-6) << "re-armed 1 s later";
  advance(3s);
  EXPECT_EQ(cycles_.size(), 1u) << "still running: armed again each second";
  hold_ = false;
  held_(Outcome::of(Outcome::Kind::done));
  settle();
  EXPECT_EQ(scheduler().cyclesRun(), 1);
  EXPECT_NEAR(dueIn(), 1, 1e-3) << "the pending wake is sooner than the interval";
  advance(1100ms);
  ASSERT_EQ(cycles_.size(), 2u);
  EXPECT_EQ(cycles_[1].reason, Reason::foreground);
  EXPECT_FALSE(overlapped_);
  EXPECT_EQ(scheduler().cyclesRun(), 2);
}

TEST_F(CloudSyncSchedulerTest, EditsASecondApartPostponeTheCycleUntilAfterTheLast) {
  scheduler().start();
  settle();
  EXPECT_TRUE(cycles_.empty());
  for (int i = 0; i < 4; ++i) {
    edit();
    advance(1s);
    EXPECT_TRUE(cycles_.empty()) << "edit " << i;
  }
  const double last = now() - 1;
  advance(600ms);
  ASSERT_EQ(cycles_.size(), 1u);
  EXPECT_EQ(cycles_[0].reason, Reason::localChange);
  EXPECT_NEAR(cycles_[0].at - last, 1.5, 0.051);
  // Stopping ends every source: an activation and an edit arm nothing.
  scheduler().stop();
  activation_.setActive(false);
  activation_.setActive(true);
  insert("after the stop");
  advance(5s);
  EXPECT_EQ(cycles_.size(), 1u);
  EXPECT_FALSE(sleep_) << "the wake observation ended";
}

}  // namespace
}  // namespace kivo
