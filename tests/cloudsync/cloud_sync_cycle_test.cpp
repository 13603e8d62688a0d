#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudsync/cloud_sync_fixture.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
constexpr std::int64_t kMiB = 1'048'576;

class CloudSyncCycleTest : public test::CoordinatorTest {
 protected:
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const std::string& label : crash_->recordedLabels())
      if (label.starts_with("cycle.")) out.push_back(label);
    return out;
  }
  std::int64_t notes() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM note"); }
};

TEST_F(CloudSyncCycleTest, TheWorkerGetsWholeMebibytePartsOfAtLeastOne) {
  const AccountKeys keys = bindNewAccount();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {7 * kMiB / 2, 3 * kMiB}, {kMiB / 2, kMiB}, {kMiB, kMiB}, {0, kMiB}, {-5, kMiB}};
  for (const auto& [given, used] : cases) {
    SCOPED_TRACE(given);
    coordinator_.reset();
    blobSettings_.partBytes = given;
    EXPECT_EQ(coordinator().makeSession(keys).transfer->worker().partBytes, used);
  }
}

TEST_F(CloudSyncCycleTest, ASessionIsBuiltWithoutWritingAnything) {
  const AccountKeys keys = bindNewAccount();
  const std::int64_t generation = CloudSyncStore(db_).readGeneration();
  const CloudSyncSession session = coordinator().makeSession(keys);
  EXPECT_FALSE(std::filesystem::exists(paths_.root / "CloudPinned"));
  EXPECT_FALSE(std::filesystem::exists(paths_.root / "CloudSendStaging"));
  EXPECT_EQ(CloudSyncStore(db_).readGeneration(), generation);
  EXPECT_EQ(session.pinner.directory(), paths_.root / "CloudPinned");
  EXPECT_EQ(session.publisher->assetDirectory(), paths_.root / "CloudSendStaging");
  EXPECT_FALSE(session.changed->raised());
}

TEST_F(CloudSyncCycleTest, TheStepHookStopsAPausedCycleAndDoesNothingOnceTheCoordinatorIsGone) {
  const AccountKeys keys = bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  const CloudSyncSession session = coordinator().makeSession(keys);
  std::vector<std::string> checked;
  checkpoint_ = [&](std::string_view label) { checked.emplace_back(label); };

  coordinator().pause();
  EXPECT_THROW(session.step("cycle.afterFetch"), Cancelled);
  // The crash point and the checkpoint ran first.
  EXPECT_EQ(crash_->recordedLabels().back(), "cycle.afterFetch");
  EXPECT_EQ(checked, std::vector<std::string>{"cycle.afterFetch"});

  coordinator_.reset();
  const std::size_t hits = crash_->recordedLabels().size();
  EXPECT_NO_THROW(session.step("cycle.afterApply"));
  EXPECT_NO_THROW(session.verifyKeys());
  EXPECT_EQ(crash_->recordedLabels().size(), hits);
  EXPECT_EQ(checked.size(), 1u);
}

TEST_F(CloudSyncCycleTest, AReceiveOnlyCycleThatAppliesNothingIsOneRoundWithoutUploadSteps) {
  const AccountKeys keys = bindNewAccount();
  const CloudSyncSession session = coordinator().makeSession(keys);
  session.changed->lower();
  const CloudCycleReport report = session.runCycle(false, nullptr, std::nullopt);
  EXPECT_EQ(report, (CloudCycleReport{.rounds = 1, .fetches = 1}));
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"cycle.begin", "cycle.afterFetch", "cycle.afterApply"}));
}

TEST_F(CloudSyncCycleTest, AKeyBundleInTheFetchIsCheckedInTheSameRoundBeforeAnythingApplies) {
  const AccountKeys keys = bindNewAccount();
  test::RemoteDevice other(cloud_);
  other.putNote(keys, "n1", "Hello");
  // The bundle in iCloud is older than what this library has seen.
  exec("UPDATE ck_state SET bundleRevision=bundleRevision+1 WHERE id=1");

  const CloudSyncSession session = coordinator().makeSession(keys);
  try {
    session.runCycle(false, nullptr, std::nullopt);
    ADD_FAILURE() << "no hold";
  } catch (const CloudKeyHold& hold) {
    EXPECT_EQ(hold.state(), CloudSyncState::failed("keyRollback"));
  }
  EXPECT_TRUE(session.changed->raised());
  EXPECT_EQ(labels(), std::vector<std::string>{"cycle.begin"});
  EXPECT_EQ(notes(), 0);
}

TEST_F(CloudSyncCycleTest, AFetchedKeyBundleThatStillFitsLowersTheFlagAndTheRoundGoesOn) {
  const AccountKeys keys = bindNewAccount();
  test::RemoteDevice other(cloud_);
  other.putNote(keys, "n1", "Hello");
  const CloudSyncSession session = coordinator().makeSession(keys);
  const CloudCycleReport report = session.runCycle(false, nullptr, std::nullopt);
  EXPECT_FALSE(session.changed->raised());
  EXPECT_EQ(report.applied, 1);
  EXPECT_EQ(report.rounds, 2);
  EXPECT_EQ(notes(), 1);
}

TEST_F(CloudSyncCycleTest, ACycleThatAppliesInEveryRoundStopsAt64AndAsksForAnother) {
  const AccountKeys keys = bindNewAccount();
  test::RemoteDevice other(cloud_);
  other.putNote(keys, "n0", "First");
  // Another computer writes one more note while each round applies, for 64 rounds.
  int written = 1;
  // The cycles this one asks the runner for wait at their start until its outcome is read:
  // otherwise one may already have found nothing new and set its own retry. They are released
  // then, and also when the start throws, so that the fixture's teardown waits on none.
  struct Release {
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(true);
    void operator()() const {
      held->store(false);
      held->notify_all();
    }
    ~Release() { (*this)(); }
  } release;
  const std::thread::id caller = std::this_thread::get_id();
  checkpoint_ = [&, held = release.held, caller](std::string_view label) {
    if (label == "cycle.begin" && std::this_thread::get_id() != caller) held->wait(true);
    if (label == "cycle.afterApply" && written < 64) {
      other.putNote(keys, "n" + std::to_string(written), "Note " + std::to_string(written));
      ++written;
    }
  };
  const CloudSyncState state = coordinator().start();
  EXPECT_EQ(state.kind(), Kind::upToDate);
  EXPECT_EQ(coordinator().retry(), CloudErrorDecision::Retry::after(0));
  EXPECT_EQ(notes(), 64);
  release();

  // The runner's cycle finds nothing new and ends the work; it publishes its own states. The
  // other computer's writes may also have been announced, each asking for a cycle.
  int upToDate = 0;
  while (upToDate < 2) {
    const CloudSyncState state = *coordinator().state().next();
    EXPECT_TRUE(state.kind() == Kind::syncing || state.kind() == Kind::upToDate) << state.message();
    if (state.kind() == Kind::upToDate) ++upToDate;
  }
  EXPECT_GE(coordinator().completedCycles(), 2);
  EXPECT_EQ(coordinator().retry(), CloudErrorDecision::Retry::none());
}

TEST_F(CloudSyncCycleTest, StartingSweepsOldPinnedFilesAndBlobCacheFilesOnly) {
  bindNewAccount();
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  const std::filesystem::path pinned = paths_.root / "CloudPinned" / "e.note.x" / "cipher-1";
  const std::filesystem::path fresh = paths_.root / "CloudPinned" / "e.note.y" / "cipher-2";
  const std::filesystem::path slice = paths_.root / "CloudBlobs" / "up-1";
  for (const auto& file : {pinned, fresh, slice}) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "bytes";
  }
  std::filesystem::last_write_time(pinned, old);
  std::filesystem::last_write_time(slice, old);

  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  EXPECT_FALSE(std::filesystem::exists(pinned));
  EXPECT_FALSE(std::filesystem::exists(slice));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(CloudSyncCycleTest, AnOfflineStartWithTheCachedKeysKeepsTheSessionAndShowsOffline) {
  bindNewAccount();
  for (int nth = 1; nth <= 20; ++nth) {
    cloud_.failCall(InMemoryCloudDatabase::Operation::records, nth,
                    LocalCloudError(LocalCloudError::Kind::retryLater, "offline"));
    cloud_.failCall(InMemoryCloudDatabase::Operation::changes, nth,
                    LocalCloudError(LocalCloudError::Kind::retryLater, "offline"));
  }
  EXPECT_EQ(coordinator().start().kind(), Kind::offline);
  EXPECT_TRUE(coordinator().hasSession());
}

TEST_F(CloudSyncCycleTest, TwoUnopenableLockedNotesShowAfterACompletedCycle) {
  bindNewAccount();
  coordinator().setUnopenableLockedNotes(2);
  const CloudSyncState state = coordinator().start();
  EXPECT_EQ(state.kind(), Kind::failed);
  EXPECT_EQ(state.failureKind(), "vaultPartial:2");
}

}  // namespace
}  // namespace kivo
