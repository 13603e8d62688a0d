#include "cloudsyncui/cloud_sync_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app_test_support.h"
#include "cloudapply/cloud_first_run.h"
#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_sync_owner_lock.h"
#include "clouddb/in_memory_cloud_gateway.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudsync/cloud_sync_flow_texts.h"
#include "db/note_privacy.h"
#include "foundation/log.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Kind = CloudSyncState::Kind;

// The controller over the fixture's library, with a cloud and a keyring in memory and the
// fixture's manual main thread, which the tests pump while the controller's threads work.
class CloudSyncControllerTest : public test::EnvironmentTest {
 protected:
  CloudSyncControllerTest() { make(); }
  ~CloudSyncControllerTest() override {
    controller_.reset();
    environment_.reset();
  }

  CloudSyncServices services() {
    CloudSyncServices s;
    s.configuration = CloudDatabaseConfiguration{"iCloud.test.kivo", "KivoNotes"};
    s.gateway = [this](const CloudSyncGatewayRequest& request) {
      struct Held {
        explicit Held(CloudSyncStore s) : store(std::move(s)) {}
        CloudSyncStore store;
        std::unique_ptr<InMemoryCloudGateway> gateway;
      };
      ++gatewaysMade_;
      auto held = std::make_shared<Held>(request.store);
      CloudDatabaseGateway::Options options;
      options.pinDirectory = CloudSyncServices::gatewayPinDirectory(request.paths);
      held->gateway = std::make_unique<InMemoryCloudGateway>(cloud_, held->store, options);
      InMemoryCloudGateway* gateway = held->gateway.get();
      return CloudSyncGatewayParts{std::shared_ptr<CloudGateway>(held, gateway),
                                   [held, gateway] { gateway->cancelOperations(); },
                                   {}};
    };
    s.keychain = [this](const std::string& nameSpace) {
      auto store = std::make_shared<InMemoryCloudKeySeedStore>(keychain_, nameSpace);
      return CloudKeyringParts{store, store};
    };
    s.clock = &clock_;
    return s;
  }

  CloudSyncController& controller(bool available = true) {
    if (!controller_) {
      CloudSyncScheduler::Events events;
      events.activation = &activation_;
      controller_ = std::make_unique<CloudSyncController>(
          *environment_, services(), available, CloudSyncScheduler::Timing{}, std::move(events));
    }
    return *controller_;
  }

  void waitFor(const std::function<bool()>& condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!condition()) {
      runUntilIdle();
      if (condition()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
      std::this_thread::sleep_for(1ms);
    }
  }
  void waitUntilIdle() {
    waitFor([&] { return !controller().isWorking(); }, "the action");
  }
  void exec(const std::string& sql) {
    environment_->database().write([&](Connection& c) { c.execute(sql); });
  }
  bool switchedOn() { return CloudFirstRun::readSwitchedOn(environment_->database()); }
  // Sync turned on for a new account without recovery words, its first run done.
  void turnOnWithoutRecoveryWords() {
    CloudSyncController& c = controller();
    c.turnOn();
    waitUntilIdle();
    ASSERT_TRUE(c.skipRecoveryWords(true));
    waitUntilIdle();
    ASSERT_EQ(c.state().kind(), Kind::upToDate) << c.state().message();
  }

  InMemoryCloudDatabase cloud_;
  std::shared_ptr<InMemoryCloudKeyring> keychain_ = std::make_shared<InMemoryCloudKeyring>();
  ManualApplicationActivation activation_{true};
  int gatewaysMade_ = 0;
  std::unique_ptr<CloudSyncController> controller_;
};

TEST_F(CloudSyncControllerTest, AControllerThatIsNotAvailableBuildsNothing) {
  CloudSyncController& c = controller(/*available=*/false);
  EXPECT_FALSE(c.isAvailable());
  c.start();
  c.turnOn();
  runUntilIdle();
  EXPECT_FALSE(c.hasCoordinator());
  EXPECT_EQ(gatewaysMade_, 0);
  EXPECT_FALSE(c.isWorking());
  EXPECT_EQ(c.state().kind(), Kind::off);
  EXPECT_FALSE(std::filesystem::exists(paths_.root / CloudSyncOwnerLock::fileName));
  EXPECT_FALSE(std::filesystem::exists(CloudSyncServices::gatewayPinDirectory(paths_)));
}

TEST_F(CloudSyncControllerTest, TurningOnAsksForRecoveryWordsThenRunsAndAQuitKeepsItOn) {
  CloudSyncController& c = controller();
  c.turnOn();
  EXPECT_TRUE(c.isWorking());
  EXPECT_EQ(c.progress(), std::optional<std::string>("Saving a backup first"));
  c.turnOn();  // refused while the first runs
  waitUntilIdle();
  // A new account needs the person's recovery choice: the sheet, no problem, nothing running.
  EXPECT_EQ(c.recoveryPurpose(), CloudRecoverySheetPurpose::firstSetup);
  ASSERT_TRUE(c.recoveryOffer());
  EXPECT_FALSE(c.problem());
  EXPECT_FALSE(c.progress());
  EXPECT_EQ(c.scheduler(), nullptr);
  EXPECT_EQ(gatewaysMade_, 1);

  EXPECT_FALSE(c.skipRecoveryWords(false));
  EXPECT_EQ(c.recoverySheetError(),
            std::optional<std::string>("If I lose all my devices and this computer's keyring, "
                                       "my notes in the shared folder cannot be recovered"));
  EXPECT_TRUE(c.recoveryOffer()) << "the sheet stays";
  ASSERT_TRUE(c.skipRecoveryWords(true));
  EXPECT_FALSE(c.recoveryPurpose());
  waitUntilIdle();
  EXPECT_EQ(c.state().kind(), Kind::upToDate) << c.state().message() << c.problem().value_or("");
  EXPECT_TRUE(c.isOn());
  EXPECT_TRUE(c.isBoundToICloud());
  ASSERT_NE(c.scheduler(), nullptr);
  EXPECT_TRUE(c.scheduler()->started());
  EXPECT_EQ(gatewaysMade_, 1) << "one coordinator for the controller";

  // While it runs another holder cannot take the library.
  EXPECT_THROW(CloudSyncOwnerLock::acquire(paths_.root), CloudSyncOwnerLock::Failure);
  bool closed = false;
  c.close([&] { closed = true; });
  EXPECT_TRUE(c.isClosed());
  EXPECT_EQ(c.scheduler(), nullptr);
  waitFor([&] { return closed; }, "the close");
  EXPECT_TRUE(switchedOn()) << "a quit is no switch-off";
  EXPECT_NO_THROW(CloudSyncOwnerLock::acquire(paths_.root)) << "the owner lock was released";
  c.start();
  c.syncNow();
  runUntilIdle();
  EXPECT_FALSE(c.hasCoordinator()) << "a closed controller starts nothing again";
}

TEST_F(CloudSyncControllerTest, AFailedActionIsOneLogLineNamingTheErrorTypeOnly) {
  const auto holder = CloudSyncOwnerLock::acquire(paths_.root);
  CloudSyncController& c = controller();
  ScopedLogCapture log;
  c.turnOn();
  waitUntilIdle();
  EXPECT_EQ(c.problem(), std::optional<std::string>("Kivo Notes is already syncing this library "
                                                    "in another window or process. Close it "
                                                    "there first."));
  EXPECT_FALSE(c.notice());
  EXPECT_FALSE(c.isOn()) << "the stored flags are read again";
  EXPECT_EQ(log.count(LogLevel::error, "Shared-folder sync action failed"), 1u);
  EXPECT_EQ(log.count(LogLevel::error, "Shared-folder sync action failed: CloudCoordinatorError"), 1u);
  EXPECT_EQ(log.count(LogLevel::error, CloudCoordinatorError(
                                           CloudCoordinatorError::Kind::ownedElsewhere)
                                           .what()),
            0u)
      << "the error's own text stays out of the log";
  // The next action clears the problem when it begins.
  c.turnOn();
  EXPECT_FALSE(c.problem());
  waitUntilIdle();
}

TEST_F(CloudSyncControllerTest, AStartThatNeedsARecoveryChoiceShowsTheSheetAndSchedulesNothing) {
  // Switched on before the first upload could bind it: the start goes on into the first run.
  exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  CloudSyncController& c = controller();
  EXPECT_TRUE(c.isOn());
  c.start();
  waitFor([&] { return c.recoveryPurpose().has_value(); }, "the recovery sheet");
  EXPECT_EQ(c.recoveryPurpose(), CloudRecoverySheetPurpose::firstSetup);
  EXPECT_FALSE(c.problem());
  EXPECT_EQ(c.scheduler(), nullptr);

  // The account changes while the sheet is up: the sheet goes, and the account sheet shows.
  c.apply(CloudSyncState::accountChanged("previous-user"));
  EXPECT_FALSE(c.recoveryPurpose());
  EXPECT_FALSE(c.recoveryOffer());
  EXPECT_TRUE(c.showsAccountChangedSheet());
  // A sheet shown for new words outlives it.
  c.dismissAccountChangedSheet();
  c.offerRecoveryWords(CloudRecoverySheetPurpose::later);
  c.apply(CloudSyncState::accountChanged("previous-user"));
  EXPECT_EQ(c.recoveryPurpose(), CloudRecoverySheetPurpose::later);
}

TEST_F(CloudSyncControllerTest, TheNotePasswordIsHeldForTheSheetAndWipedByAnAccountChange) {
  NotePrivacy(environment_->store()).setPassword("note password")->revoke();
  exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  CloudSyncController& c = controller();
  c.enterNotePassword("note password");
  waitUntilIdle();
  ASSERT_EQ(c.recoveryPurpose(), CloudRecoverySheetPurpose::firstSetup) << c.problem().value_or("");
  EXPECT_TRUE(c.holdsNotePassword());
  c.apply(CloudSyncState::accountChanged("previous-user"));
  EXPECT_FALSE(c.holdsNotePassword());
  EXPECT_FALSE(c.recoveryPurpose());
  EXPECT_TRUE(c.showsAccountChangedSheet());
}

TEST_F(CloudSyncControllerTest, TurningOffWithoutACoordinatorRecordsTheSwitchOff) {
  exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  CloudSyncController& c = controller();
  ASSERT_TRUE(c.isOn());
  c.turnOff();
  waitFor([&] { return !c.isOn(); }, "the switch-off");
  EXPECT_FALSE(switchedOn());
  EXPECT_EQ(c.state().kind(), Kind::off);
  EXPECT_FALSE(c.problem());
  EXPECT_FALSE(c.hasCoordinator());
}

// A record missing in iCloud holds its own entity until the person acts, not the library: the
// scheduled cycles still run, and a note made meanwhile goes up.
TEST_F(CloudSyncControllerTest, ARecordMissingInICloudHoldsOnlyItsEntity) {
  insert("Synced, then missing");
  CloudSyncController& c = controller();
  ASSERT_NO_FATAL_FAILURE(turnOnWithoutRecoveryWords());
  exec("INSERT INTO ck_missing(entityType, entityId, lastVer, lastInc, detectedAt, reason) "
       "SELECT entityType, entityId, ver, inc, '2026-01-01 00:00:00.000', 'deletedInCloud' "
       "FROM ck_record WHERE entityType='note' LIMIT 1");
  c.syncNow();
  waitUntilIdle();
  ASSERT_EQ(c.state().kind(), Kind::itemsMissingInCloud) << c.state().message();

  const std::string id = insert("Made while one note was missing");
  const auto inCloud = [&] { return !cloud_.records("KivoNotes", {"e.note." + id}).empty(); };
  // Coming to the front asks the scheduler for a cycle, on the scheduler's clock.
  activation_.setActive(false);
  activation_.setActive(true);
  waitFor([&] {
    clock_.advance(std::chrono::seconds(1));
    return inCloud();
  }, "the new note in iCloud");
  // The missing note still waits for the person.
  waitFor([&] { return c.state().kind() == Kind::itemsMissingInCloud; }, "the missing note");
}

// Local changes are not up to date while they wait for the cycle they bring: from the moment
// they are heard until that cycle has written them, the state says sync is at work, also where
// a cycle that began before them ends meanwhile.
TEST_F(CloudSyncControllerTest, ChangesWaitingForTheirCycleAreNotUpToDate) {
  CloudSyncController& c = controller();
  ASSERT_NO_FATAL_FAILURE(turnOnWithoutRecoveryWords());
  ASSERT_NE(c.scheduler(), nullptr);

  const std::string id = insert("Typed just now");
  const auto inCloud = [&] { return !cloud_.records("KivoNotes", {"e.note." + id}).empty(); };
  waitFor([&] { return c.scheduler()->nextReason() == CloudSyncScheduler::Reason::localChange; },
          "the change to be heard");
  EXPECT_FALSE(inCloud());
  EXPECT_EQ(c.state().kind(), Kind::syncing);
  c.apply(CloudSyncState::upToDate(clock_.now()));
  EXPECT_EQ(c.state().kind(), Kind::syncing) << "an earlier cycle's end is not this change's";

  waitFor([&] {
    clock_.advance(std::chrono::milliseconds(500));
    return inCloud() && c.state().kind() == Kind::upToDate;
  }, "the change written and the state up to date");
}

// Deleting the copy of a library whose first run never finished says that sync is off only when
// the switch-off was recorded: otherwise the next launch would resume sync behind that notice.
TEST_F(CloudSyncControllerTest, DeletingACopyNeverJoinedSaysSyncIsOffOnlyWhenThatWasRecorded) {
  exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  exec("CREATE TRIGGER keep_on BEFORE UPDATE OF switchedOn ON ck_state WHEN NEW.switchedOn=0 "
       "BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END");
  CloudSyncController& c = controller();
  ASSERT_TRUE(c.isOn());
  c.deleteCloudCopy();
  waitUntilIdle();
  EXPECT_FALSE(c.notice()) << *c.notice();
  EXPECT_TRUE(c.problem());
  EXPECT_TRUE(c.isOn()) << "it shows what the next launch does";

  exec("DROP TRIGGER keep_on");
  c.deleteCloudCopy();
  waitUntilIdle();
  EXPECT_EQ(c.notice(), std::optional<std::string>(CloudSyncFlowTexts::deleteCopyNothingDeleted));
  EXPECT_FALSE(c.problem());
  EXPECT_FALSE(c.isOn());
  EXPECT_FALSE(switchedOn());
}

// A copy that the folder still holds after its deletion is reported, and sync goes on as before.
TEST_F(CloudSyncControllerTest, ACopyTheFolderStillHoldsIsReportedAndSyncGoesOn) {
  CloudSyncController& c = controller();
  ASSERT_NO_FATAL_FAILURE(turnOnWithoutRecoveryWords());
  // Another computer of the account makes the copy again while it is being deleted.
  cloud_.afterNextZoneDeletion([this] {
    cloud_.createZones({"KivoNotes"});
    cloud_.write({LocalCloudWrite{"KivoNotes", "e.note.n2", "note", "{}", {}, std::nullopt}}, 0);
  });
  c.deleteCloudCopy();
  waitUntilIdle();
  EXPECT_EQ(c.problem(), std::optional<std::string>(CloudSyncFlowTexts::deleteCopyNotDeleted));
  EXPECT_FALSE(c.notice()) << *c.notice();
  EXPECT_TRUE(c.isOn());
  EXPECT_TRUE(c.isBoundToICloud());
  ASSERT_NE(c.scheduler(), nullptr);
  EXPECT_TRUE(c.scheduler()->started());
}

}  // namespace
}  // namespace kivo
