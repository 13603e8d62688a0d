// The controller's recovery libraries on a manual main thread: the copy made with sync paused,
// opening it and returning, each ending in a relaunch the test records.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/sync/sync_controller_fixture.h"
#include "foundation/sync_recovery_library.h"
#include "syncui/sync_controller.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class SyncRecoveryLibraryControllerTest : public SyncControllerTest {
 protected:
  // The controller, its relaunches recorded.
  SyncController& recording(SyncLaunchPolicy policy = SyncLaunchPolicy::enabled) {
    SyncController& sync = controller(policy);
    sync.launchApplication = [this](const std::vector<std::string>& arguments) {
      launched_.push_back(arguments);
    };
    sync.quitApplication = [this] { ++quits_; };
    return sync;
  }
  void create(SyncController& sync) {
    bool done = false;
    sync.createRecoveryLibrary([&] { done = true; });
    waitFor([&] { return done; });
  }
  // Opening the copy or returning to the original, until it is over.
  void leave(SyncController& sync, void (SyncController::*leaving)(std::function<void()>)) {
    bool done = false;
    (sync.*leaving)([&] { done = true; });
    waitFor([&] { return done; });
  }
  std::vector<std::vector<std::string>> launched_;
  int quits_ = 0;
};

TEST_F(SyncRecoveryLibraryControllerTest, ARelaunchNamesTheLibraryUnlessItIsTheDefaultOne) {
  const fs::path defaultFolder = AppPaths::defaultLibraryURL();
  EXPECT_EQ(SyncController::relaunchArguments(AppPaths{defaultFolder}), std::vector<std::string>{});
  if (const auto legacy = AppPaths::legacyLibrary(defaultFolder)) {
    EXPECT_EQ(SyncController::relaunchArguments(*legacy), std::vector<std::string>{});
  }
  const fs::path other = temp_.path() / "Other";
  EXPECT_EQ(SyncController::relaunchArguments(AppPaths{other}),
            (std::vector<std::string>{"--data-dir", other.string()}));
}

TEST_F(SyncRecoveryLibraryControllerTest, CreatingPausesOpensByRelaunchAndReturnsToTheOriginal) {
  SyncController& sync = recording();
  create(sync);
  EXPECT_EQ(sync.status(),
            "Verified recovery library is ready. The original is kept and sync is paused.")
      << sync.errorMessage().value_or("");
  EXPECT_TRUE(sync.paused());
  EXPECT_TRUE(*defaults_.boolean(sync.nameSpace() + ".paused"));
  ASSERT_TRUE(sync.preparedRecoveryLibrary());
  const PreparedRecoveryLibrary prepared = *sync.preparedRecoveryLibrary();
  EXPECT_EQ(prepared.base.root, paths_.root);
  EXPECT_TRUE(launched_.empty());
  // A controller made later reads the copy back.
  EXPECT_EQ(recording().preparedRecoveryLibrary(), prepared);

  SyncController& again = recording();
  // The copy's database is checked on the controller's thread, not the main one: the window
  // stays responsive meanwhile, and the relaunch follows.
  bool opened = false;
  again.openRecoveryLibrary([&] { opened = true; });
  EXPECT_TRUE(again.busy());
  EXPECT_TRUE(launched_.empty());
  waitFor([&] { return opened; });
  EXPECT_FALSE(again.busy());
  EXPECT_FALSE(again.errorMessage()) << *again.errorMessage();
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{"--data-dir", prepared.paths.root.string()}));
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(paths_).root, prepared.paths.root);

  // Returning from the original (a launch that named it) clears its selection all the same.
  bool returned = false;
  again.returnToOriginalLibrary([&] { returned = true; });
  EXPECT_TRUE(again.busy());
  EXPECT_EQ(launched_.size(), 1u);
  waitFor([&] { return returned; });
  EXPECT_FALSE(again.errorMessage()) << *again.errorMessage();
  EXPECT_TRUE(again.paused());
  ASSERT_EQ(launched_.size(), 2u);
  EXPECT_EQ(launched_[1], (std::vector<std::string>{"--data-dir", paths_.root.string()}));
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(paths_).root, paths_.root);
}

TEST_F(SyncRecoveryLibraryControllerTest, GuardsRefuseSilentlyAndARefusedRelaunchIsShown) {
  SyncController& off = recording(SyncLaunchPolicy::localOnly);
  create(off);
  leave(off, &SyncController::openRecoveryLibrary);
  leave(off, &SyncController::returnToOriginalLibrary);
  EXPECT_FALSE(off.preparedRecoveryLibrary());
  EXPECT_FALSE(off.errorMessage());
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(fs::exists(paths_.root / ".prepared-recovery-library.json"));

  SyncController& sync = recording();
  leave(sync, &SyncController::openRecoveryLibrary);  // nothing prepared
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(sync.errorMessage());

  create(sync);
  ASSERT_TRUE(sync.preparedRecoveryLibrary());
  sync.launchApplication = {};
  leave(sync, &SyncController::openRecoveryLibrary);
  EXPECT_EQ(sync.errorMessage(), "The operation was cancelled.");
  EXPECT_EQ(quits_, 0);
  sync.launchApplication = [](const std::vector<std::string>&) {
    throw Error("Kivo Notes could not be started again.");
  };
  leave(sync, &SyncController::returnToOriginalLibrary);
  EXPECT_EQ(sync.errorMessage(), "Kivo Notes could not be started again.");
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(sync.paused());
}

}  // namespace
}  // namespace kivo
