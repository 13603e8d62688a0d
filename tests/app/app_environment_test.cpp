#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "crypto/note_privacy_error.h"
#include "db/note_privacy.h"
#include "foundation/log.h"
#include "store/settings.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using LaunchStep = AppEnvironment::LaunchStep;

TEST(LibraryKeyAccountTest, OneAccountPerFolderWhateverItsSpelling) {
  const std::string account = libraryKeyAccount("/t/lib");
  EXPECT_EQ(account.size(), 32u);
  EXPECT_EQ(account.rfind("library-", 0), 0u);
  EXPECT_EQ(account.find_first_not_of("0123456789abcdef", 8), std::string::npos) << account;
  for (const char* spelling : {"/t/lib/", "/t/./lib", "/t/x/../lib"}) {
    EXPECT_EQ(libraryKeyAccount(spelling), account) << spelling;
  }
  EXPECT_NE(libraryKeyAccount("/t/lib2"), account);
}

TEST_F(EnvironmentTest, ComposesTheLibraryInOrder) {
  AppEnvironment& environment = make();
  EXPECT_EQ(environment.launchSteps(),
            (std::vector<LaunchStep>{LaunchStep::attachments, LaunchStep::journals,
                                     LaunchStep::voiceRecordings, LaunchStep::privacyCleanup}));
  for (const char* folder : {"Attachments", "Journal", "Backups", "Logs", "Recordings"}) {
    EXPECT_TRUE(fs::is_directory(paths_.root / folder)) << folder;
  }
  EXPECT_TRUE(fs::exists(paths_.databaseURL()));
  // The vault caches its key under the one account function of the library.
  EXPECT_EQ(environment.vaultAccount(), libraryKeyAccount(paths_.root));
  EXPECT_FALSE(environment.vault().access());
  EXPECT_FALSE(environment.vault().hasPassword());
  // The reminder scheduler was built for its launch scrub, registering its categories once.
  EXPECT_EQ(environment.reminders().scrubs, 1);
  EXPECT_EQ(&environment.reminders(), &environment.reminders());
}

TEST_F(EnvironmentTest, AVanishedLibraryFailsBeforeAnythingIsCreated) {
  ASSERT_FALSE(fs::exists(paths_.root));
  try {
    make(/*createsLibraryFolder=*/false);
    FAIL() << "no error";
  } catch (const DataDirectoryError& error) {
    EXPECT_EQ(error.kind(), DataDirectoryError::Kind::libraryVanished);
    EXPECT_EQ(error.value(), paths_.root.string());
  }
  EXPECT_FALSE(fs::exists(paths_.root));
  // A launch that creates the folder makes it again.
  make(/*createsLibraryFolder=*/true);
  EXPECT_TRUE(fs::is_directory(paths_.root / "Journal"));
}

TEST_F(EnvironmentTest, AnUnreadableDatabaseFailsAndStaysAsItWas) {
  paths_.createDirectories();
  const std::string garbage = "not a database, just some bytes \x01\x02\x03 of the wrong kind";
  std::ofstream(paths_.databaseURL(), std::ios::binary) << garbage;
  EXPECT_ANY_THROW(make(/*createsLibraryFolder=*/false));
  EXPECT_EQ(bytesOf(paths_.databaseURL()), garbage);
}

TEST_F(EnvironmentTest, TheApplicationLockStartsLockedWhenTurnedOn) {
  for (bool enabled : {false, true}) {
    {
      AppDatabase db = openDatabase();
      Settings(db).setAppLockEnabled(enabled);
    }
    AppEnvironment& environment = make(false);
    EXPECT_EQ(environment.appLock().isEnabled(), enabled);
    EXPECT_EQ(environment.appLock().isLocked(), enabled);
    environment_.reset();
  }
}

TEST_F(EnvironmentTest, AnUnreadablePasswordEnvelopeIsLoggedAndNeverOverwritten) {
  {
    AppDatabase db = openDatabase();
    exec(db, "INSERT INTO crypto_envelope(id, envelope) VALUES(1, ?)",
         Bytes{'{', 'n', 'o', 'p', 'e'});
  }
  ScopedLogCapture log;
  AppEnvironment& environment = make(false);
  EXPECT_FALSE(environment.vault().hasPassword());
  EXPECT_EQ(log.count(LogLevel::error, "could not read whether a notes password is set"), 1u);
  EXPECT_EQ(log.count(LogLevel::error, "nope"), 0u);
  // Taken for "no password", it still may not be replaced.
  EXPECT_EQ(test::errorOf<NotePrivacyError>(
                [&] { NotePrivacy(environment.store()).setPassword("another password"); }),
            NotePrivacyError(NotePrivacyError::Kind::passwordAlreadySet));
  EXPECT_EQ(scalar<std::int64_t>(environment.database(), "SELECT COUNT(*) FROM crypto_envelope"),
            1);
}

TEST_F(EnvironmentTest, LazyServicesAreBuiltOnFirstUseOnly) {
  AppEnvironment& environment = make();
  // A remote notification before anything read the iCloud controller builds nothing.
  EXPECT_FALSE(environment.handleRemoteNotification({{"ck", 1}}));
  EXPECT_FALSE(environment.hasCloudSync());
  EXPECT_EQ(environment.cloudSync(), nullptr) << "no iCloud controller without a factory";
  EXPECT_FALSE(environment.handleRemoteNotification({{"ck", 1}}));
  EXPECT_EQ(environment.sync(), nullptr) << "no sync controller without a factory";
  EXPECT_EQ(environment.renderer().timeouts.render, std::chrono::seconds(120));
}

TEST_F(EnvironmentTest, TheSyncControllerIsBuiltOnceOnFirstUse) {
  struct Idle final : AppSyncController {
    bool isSetUp() const override { return false; }
    void quiesce(std::chrono::seconds, std::function<void(bool)> done) override { done(true); }
    void resume() override {}
    void start() override {}
    void stopScheduling() override {}
    void close(std::function<void()> done) override { done(); }
  };
  int built = 0;
  AppEnvironment::Inputs in = inputs();
  in.makeSyncController = [&](AppEnvironment&) {
    ++built;
    return std::make_unique<Idle>();
  };
  environment_ = std::make_unique<AppEnvironment>(std::move(in));
  EXPECT_EQ(built, 0);
  AppSyncController* first = environment_->sync();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(environment_->sync(), first);
  EXPECT_EQ(built, 1);
}

TEST_F(EnvironmentTest, TheICloudControllerStartsAtLaunchAndTakesNotificationsOnlyWhileOnAndOpen) {
  struct Recording final : AppCloudSyncController {
    bool isOn() const override { return on; }
    bool isClosed() const override { return closed; }
    void start() override { ++starts; }
    void close(std::function<void()> done) override {
      closed = true;
      if (done) done();
    }
    RemoteNotificationHandler remoteNotificationHandler() const override { return handler; }
    bool on = false;
    bool closed = false;
    int starts = 0;
    RemoteNotificationHandler handler;
  };
  for (const bool available : {false, true}) {
    SCOPED_TRACE(available);
    int built = 0;
    AppEnvironment::Inputs in = inputs();
    in.cloudSyncAvailable = available;
    in.makeCloudSyncController = [&](AppEnvironment&) {
      ++built;
      return std::make_unique<Recording>();
    };
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
    environment_->startSync();
    // Without iCloud sync in this launch nothing is built at launch.
    EXPECT_EQ(built, available ? 1 : 0);
    auto& controller = dynamic_cast<Recording&>(*environment_->cloudSync());
    EXPECT_EQ(environment_->cloudSync(), &controller);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(controller.starts, available ? 1 : 0);
    int handled = 0;
    controller.handler = [&](const auto&) { return ++handled > 0; };
    EXPECT_FALSE(environment_->handleRemoteNotification({{"ck", 1}})) << "off";
    controller.on = true;
    EXPECT_TRUE(environment_->handleRemoteNotification({{"ck", 1}}));
    controller.handler = nullptr;
    EXPECT_FALSE(environment_->handleRemoteNotification({{"ck", 1}})) << "no handler";
    controller.handler = [&](const auto&) { return ++handled > 0; };
    environment_->closeSync();
    EXPECT_TRUE(controller.closed) << "the quit closes it";
    EXPECT_FALSE(environment_->handleRemoteNotification({{"ck", 1}})) << "closed";
    EXPECT_EQ(handled, 1);
    environment_->startSync();
    EXPECT_EQ(controller.starts, available ? 1 : 0) << "nothing starts after the quit";
  }
}

TEST_F(EnvironmentTest, ConflictCopiesWaitForTheFirstObserver) {
  AppEnvironment& environment = make();
  environment.announceConflictCopy("copy-1");
  environment.announceConflictCopy("copy-2");
  std::vector<std::string> first, second;
  const auto token =
      environment.addConflictCopyObserver([&](const auto& id) { first.push_back(id); });
  EXPECT_EQ(token.id, 1);
  EXPECT_EQ(first, (std::vector<std::string>{"copy-1", "copy-2"}));
  // Only the first observer takes the pending ones.
  const auto later =
      environment.addConflictCopyObserver([&](const auto& id) { second.push_back(id); });
  EXPECT_EQ(later.id, 2);
  EXPECT_TRUE(second.empty());
}

TEST_F(EnvironmentTest, AnObserverRemovedDuringAnAnnouncementIsSkipped) {
  AppEnvironment& environment = make();
  std::vector<std::string> calls;
  AppEnvironment::ObserverToken second{};
  environment.addTagRenameObserver([&](const auto&, const auto&) {
    calls.push_back("first");
    environment.removeTagRenameObserver(second);
    environment.addTagRenameObserver([&](const auto&, const auto&) { calls.push_back("added"); });
  });
  second = environment.addTagRenameObserver(
      [&](const auto&, const auto&) { calls.push_back("second"); });
  environment.announceTagRename("old", "new");
  EXPECT_EQ(calls, std::vector<std::string>{"first"});

  calls.clear();
  auto removed = environment.addConflictCopyObserver([&](const auto&) { calls.push_back("x"); });
  environment.addConflictCopyObserver([&](const auto&) { calls.push_back("y"); });
  environment.removeConflictCopyObserver(removed);
  environment.announceConflictCopy("copy");
  EXPECT_EQ(calls, std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace kivo::test
