#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloudsync/cloud_sync_fixture.h"
#include "foundation/log.h"
#include "test_support/child_process.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
using ErrorKind = CloudCoordinatorError::Kind;

// args: library root. Holds the owner lock until the parent releases it.
KIVO_CHILD_ROUTINE(holdOwnerLockChild) {
  const auto lock = CloudSyncOwnerLock::acquire(args.at(0));
  const char held = 'h';
  if (::write(reportFd, &held, 1) != 1) return 3;
  test::waitForParentToRelease();
  return 0;
}

// Messages of the coordinator's category, with their levels.
class LogCapture {
 public:
  LogCapture() {
    previous_ = Log::setSink([this](LogLevel level, std::string_view, std::string_view message) {
      const std::scoped_lock held(mutex_);
      lines_.push_back({level, std::string(message)});
    });
  }
  ~LogCapture() { Log::setSink(previous_); }
  std::vector<std::pair<LogLevel, std::string>> lines() {
    const std::scoped_lock held(mutex_);
    return lines_;
  }

 private:
  Log::Sink previous_;
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

class CloudSyncLifecycleTest : public test::CoordinatorTest {
 protected:
  // Whether a shell can take the owner lock without waiting, as another process would.
  bool lockIsFree() {
    const std::string command =
        "flock -n '" + (paths_.root / "CloudSyncOwner.lock").string() + "' true";
    return std::system(command.c_str()) == 0;
  }
  std::optional<ErrorKind> switchOnError() {
    return test::kindOf<CloudCoordinatorError>(
        [&] { coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt); });
  }
  std::optional<ErrorKind> startError() {
    return test::kindOf<CloudCoordinatorError>([&] { coordinator().start(); });
  }
};

TEST_F(CloudSyncLifecycleTest, AStartOnAFreshLibraryIsOffAndTakesNoOwnerLock) {
  EXPECT_EQ(coordinator().start(), of(Kind::off));
  EXPECT_EQ(published(), std::vector<CloudSyncState>{of(Kind::off)});
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>([&] { coordinator().syncNow(std::nullopt); }),
            ErrorKind::notRunning);
}

TEST_F(CloudSyncLifecycleTest, StartChecksRefuseLibrariesThatMayNotSyncBeforeAnythingIsWritten) {
  exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  library_.policy = SyncLaunchPolicy::localOnly;
  EXPECT_EQ(switchOnError(), ErrorKind::libraryCopyNeverSyncs);
  EXPECT_EQ(startError(), ErrorKind::libraryCopyNeverSyncs);

  library_.policy = SyncLaunchPolicy::enabled;
  exec("UPDATE sync_control SET backend='cloudflare' WHERE id=1");
  EXPECT_EQ(switchOnError(), ErrorKind::boundToPrivateServer);
  EXPECT_EQ(startError(), ErrorKind::boundToPrivateServer);
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(lockIsFree());

  // A build without a container says so and does nothing else.
  auto unconfigured = makeCoordinator(std::nullopt);
  EXPECT_EQ(unconfigured->switchOn(std::nullopt, std::nullopt), of(Kind::notAvailableInThisBuild));
  EXPECT_EQ(unconfigured->start(), of(Kind::notAvailableInThisBuild));
  EXPECT_EQ(unconfigured->state().tryNext(), of(Kind::notAvailableInThisBuild));
}

TEST_F(CloudSyncLifecycleTest, AnotherProcessHoldingTheOwnerLockRefusesSwitchingOnAndStarting) {
  exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  auto holder = test::ChildProcess::start("holdOwnerLockChild", {paths_.root.string()});
  char held = 0;
  ASSERT_TRUE(holder.read(&held, 1));
  EXPECT_EQ(switchOnError(), ErrorKind::ownedElsewhere);
  EXPECT_EQ(startError(), ErrorKind::ownedElsewhere);
  holder.closeControl();
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(CloudSyncLifecycleTest, HaltingStopsTheSessionClearsTheSwitchAndReleasesTheLock) {
  bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  EXPECT_FALSE(lockIsFree());
  published();

  coordinator().haltSession();
  EXPECT_EQ(published(), std::vector<CloudSyncState>{of(Kind::off)});
  EXPECT_FALSE(coordinator().hasSession());
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(scalar<std::int64_t>("SELECT switchedOn FROM ck_state WHERE id=1"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT enabled FROM sync_control WHERE id=1"), 0);
  EXPECT_EQ(coordinator().start(), of(Kind::off));
}

TEST_F(CloudSyncLifecycleTest, ASwitchOffThatWasNotSavedIsLoggedAndSavedBeforeAnyLaterStart) {
  bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  published();
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF switchedOn ON ck_state "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  {
    LogCapture log;
    coordinator().haltSession();
    bool logged = false;
    for (const auto& [level, message] : log.lines()) {
      if (level == LogLevel::error && message.find("not saved") != std::string::npos) {
        logged = true;
        EXPECT_EQ(message.find("disk full"), std::string::npos) << "no error text in the log";
      }
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(published(), std::vector<CloudSyncState>{of(Kind::off)});
  EXPECT_TRUE(lockIsFree());

  // Still not saved: sync does not come back on by itself.
  EXPECT_THROW(coordinator().start(), CloudCoordinatorError);
  EXPECT_TRUE(lockIsFree());
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(coordinator().start(), of(Kind::off));
  EXPECT_EQ(scalar<std::int64_t>("SELECT switchedOn FROM ck_state WHERE id=1"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT enabled FROM sync_control WHERE id=1"), 0);
  EXPECT_TRUE(lockIsFree());
}

TEST_F(CloudSyncLifecycleTest, APauseOutlastedByARunReleasesTheGateAfterTheDrainAndDisownsTheRun) {
  bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  published();

  // The first sync-now is held inside its cycle, past any drain.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holdNext = true;
  checkpoint_ = [&](std::string_view label) {
    if (label == "cycle.afterFetch" && holdNext.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  auto held = std::async(std::launch::async, [&] { return coordinator().syncNow(std::nullopt); });
  entered.get_future().wait();

  LogCapture log;
  auto paused = std::async(std::launch::async, [&] { coordinator().pause(); });
  // The pause has taken its deadline once it fenced the sends.
  while (!coordinator().fence().gated()) std::this_thread::yield();
  clock_.advance(std::chrono::seconds(10));
  paused.get();
  EXPECT_EQ(coordinator().currentState(), of(Kind::paused));
  bool noticed = false;
  for (const auto& [level, message] : log.lines())
    noticed = noticed || (level == LogLevel::notice && message.find("drain") != std::string::npos);
  EXPECT_TRUE(noticed);

  // A new sync-now runs alone, though the old run still holds on.
  const CloudSyncState fresh = coordinator().syncNow(std::nullopt);
  EXPECT_EQ(fresh.kind(), Kind::upToDate);

  release.set_value();
  EXPECT_EQ(held.get(), fresh) << "the disowned run gives back the current state";
  const std::vector<CloudSyncState> states = published();
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0], of(Kind::syncing));
  EXPECT_EQ(states[1], of(Kind::paused));
  EXPECT_EQ(states[2], of(Kind::syncing));
  EXPECT_EQ(states[3], fresh);
}

TEST_F(CloudSyncLifecycleTest, EventsWhilePausedAreCountedAndIgnoredAndARemovedZoneIsShown) {
  bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  published();

  coordinator().handleEvent(CloudGatewayEvent::zoneRemoved(ZoneRemoval::userDeletedZone));
  EXPECT_EQ(published(),
            std::vector<CloudSyncState>{CloudSyncState::zoneRemoved(ZoneRemoval::userDeletedZone)});
  EXPECT_TRUE(coordinator().hasSession());

  coordinator().pause();
  EXPECT_EQ(published(), std::vector<CloudSyncState>{of(Kind::paused)});
  const std::int64_t cycles = coordinator().completedCycles();
  coordinator().handleEvent(CloudGatewayEvent::remoteChange());
  coordinator().handleEvent(CloudGatewayEvent::zoneRemoved(ZoneRemoval::purged));
  EXPECT_EQ(coordinator().handledEvents(), 3);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(coordinator().completedCycles(), cycles);

  // Sync-now resumes a paused coordinator.
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
}

TEST_F(CloudSyncLifecycleTest, ARemoteChangeFromTheGatewayRunsACycleOnTheRunner) {
  const AccountKeys keys = bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  published();
  test::RemoteDevice other(cloud_);
  other.putNote(keys, "n1", "From elsewhere");
  // The gateway announces the other computer's write on the listener.
  std::vector<CloudSyncState> states;
  while (states.size() < 2) states.push_back(*coordinator().state().next());
  EXPECT_EQ(states[0], of(Kind::syncing));
  EXPECT_EQ(states[1].kind(), Kind::upToDate);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE id='n1'"), 1);
  EXPECT_GE(coordinator().handledEvents(), 1);
}

}  // namespace
}  // namespace kivo
