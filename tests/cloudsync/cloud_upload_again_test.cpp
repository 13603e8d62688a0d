#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cloudkeys/cloud_key_error.h"
#include "cloudsync/cloud_sync_fixture.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
using ErrorKind = CloudCoordinatorError::Kind;

const std::vector<std::string> kUploadAgainLabels = {
    "uploadAgain.afterReset", "uploadAgain.afterZone", "uploadAgain.afterBundle"};

class CloudUploadAgainTest : public test::CoordinatorTest {
 protected:
  // A synced library whose zones the user deleted in iCloud, as this computer saw it.
  void syncThenLoseTheZones() {
    insert("n1", "Local note");
    ASSERT_EQ(coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt).kind(),
              Kind::upToDate);
    cloud_.deleteZone("KivoNotes", "userDeletedZone");
    cloud_.deleteZone("KivoNotesBlobs", "userDeletedZone");
    CloudSyncStore(db_).setZoneState(CloudZoneState::removed(ZoneRemoval::userDeletedZone));
  }
  CloudZoneState zone() { return CloudSyncStore(db_).zoneState(); }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const std::string& label : crash_->recordedLabels())
      if (label.starts_with("uploadAgain.")) out.push_back(label);
    return out;
  }
  bool lockIsFree() {
    const std::string command =
        "flock -n '" + (paths_.root / "CloudSyncOwner.lock").string() + "' true";
    return std::system(command.c_str()) == 0;
  }
  std::optional<ErrorKind> uploadAgainError() {
    return test::kindOf<CloudCoordinatorError>([&] { coordinator().uploadAgain(); });
  }
  // Syncs, putting back what the fresh zone lacks, until nothing is left.
  CloudSyncState syncUntilSettled() {
    CloudSyncState state = coordinator().syncNow(std::nullopt);
    if (state.kind() == Kind::itemsMissingInCloud) {
      EXPECT_FALSE(coordinator().restoreMissingItems().empty());
      state = coordinator().syncNow(std::nullopt);
    }
    return state;
  }
};

TEST_F(CloudUploadAgainTest, AZoneThatWasNotRemovedIsLeftAloneWithoutTakingTheLock) {
  for (const CloudZoneState& state : {CloudZoneState::created(), CloudZoneState::unknown()}) {
    CloudSyncStore(db_).setZoneState(state);
    const std::int64_t generation = CloudSyncStore(db_).readGeneration();
    coordinator().uploadAgain();
    EXPECT_EQ(zone(), state);
    EXPECT_EQ(CloudSyncStore(db_).readGeneration(), generation);
    EXPECT_TRUE(lockIsFree());
  }
}

TEST_F(CloudUploadAgainTest, AFreshZoneGetsTheCachedBundleAndTheNextSyncsPutEverythingBack) {
  syncThenLoseTheZones();
  EXPECT_EQ(coordinator().syncNow(std::nullopt),
            CloudSyncState::zoneRemoved(ZoneRemoval::userDeletedZone));

  coordinator().uploadAgain();
  EXPECT_EQ(labels(), kUploadAgainLabels);
  EXPECT_NE(zone().kind, CloudZoneState::Kind::removed);
  EXPECT_EQ(syncUntilSettled().kind(), Kind::upToDate);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM ck_missing"), 0);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"), 0);
}

TEST_F(CloudUploadAgainTest, WithoutAVerifiedCachedKeyNothingChanges) {
  syncThenLoseTheZones();
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::string seedAccount = *scalar<std::string>("SELECT accountId FROM ck_state");
  const Case cases[] = {
      {"no cache", [&] { exec("UPDATE ck_state SET keyBundleCache=NULL WHERE id=1"); }},
      {"not a bundle", [&] { exec("UPDATE ck_state SET keyBundleCache=x'7b7d' WHERE id=1"); }},
      {"no seed in the keyring", [&] { seeds_.removeSeed(seedAccount); }},
      {"no bound user", [&] { exec("UPDATE ck_state SET cloudUserHash=NULL WHERE id=1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good state.
    const auto cache = scalar<std::vector<std::uint8_t>>("SELECT keyBundleCache FROM ck_state");
    const auto hash = scalar<std::string>("SELECT cloudUserHash FROM ck_state");
    c.damage();
    const std::int64_t generation = CloudSyncStore(db_).readGeneration();
    EXPECT_EQ(uploadAgainError(), ErrorKind::keyBundleCacheMissing);
    EXPECT_EQ(zone(), CloudZoneState::removed(ZoneRemoval::userDeletedZone));
    EXPECT_EQ(CloudSyncStore(db_).readGeneration(), generation);
    exec("UPDATE ck_state SET keyBundleCache=?, cloudUserHash=? WHERE id=1", *cache, *hash);
  }
}

TEST_F(CloudUploadAgainTest, AnotherSignedInUserIsRefusedBeforeAnythingIsWritten) {
  syncThenLoseTheZones();
  coordinator().haltSession();
  coordinator_.reset();
  cloud_.setAccount({LocalCloudAccountStatus::available, "_someone_else"});
  EXPECT_EQ(uploadAgainError(), ErrorKind::accountNotCurrent);
  EXPECT_EQ(zone(), CloudZoneState::removed(ZoneRemoval::userDeletedZone));
  // Failed without a session: the lock is given back.
  EXPECT_TRUE(lockIsFree());
}

TEST_F(CloudUploadAgainTest, AFailureWhileTheZoneIsMadeShowsTheRemovedZoneAgain) {
  syncThenLoseTheZones();
  cloud_.failCall(InMemoryCloudDatabase::Operation::createZones, 1,
                  LocalCloudError(LocalCloudError::Kind::limitExceeded, "busy"));
  EXPECT_THROW(coordinator().uploadAgain(), std::exception);
  EXPECT_EQ(zone(), CloudZoneState::removed(ZoneRemoval::userDeletedZone));
  // A session runs, so the lock stays with it.
  EXPECT_FALSE(lockIsFree());

  coordinator().uploadAgain();
  EXPECT_EQ(syncUntilSettled().kind(), Kind::upToDate);
}

TEST_F(CloudUploadAgainTest, RestoringMissingItemsNeedsASessionAndFindsNothingWhenNothingIsLost) {
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>([&] { coordinator().restoreMissingItems(); }),
            ErrorKind::notRunning);
  insert("n1", "Local note");
  ASSERT_EQ(coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt).kind(),
            Kind::upToDate);
  EXPECT_TRUE(coordinator().restoreMissingItems().empty());
}

// Upload again stopped at each step, then the library opened again.
class CloudUploadAgainCrashTest : public CloudUploadAgainTest,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(CloudUploadAgainCrashTest, AStopAtAnyStepIsFinishedByTheNextStart) {
  syncThenLoseTheZones();
  // A crash here is an exception: the cycles the zones' deletion asked of the session would go
  // on after it, as those of a process that died would not. The library opened again shows the
  // removed zone with nothing asked of it.
  coordinator_.reset();
  ASSERT_EQ(coordinator().start().kind(), Kind::zoneRemoved);
  // The cycle the start asked for has run, and none waits for the gate upload again takes.
  ASSERT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::zoneRemoved);
  crash_->arm(GetParam(), 0);
  EXPECT_THROW(coordinator().uploadAgain(), CrashInjected);
  EXPECT_NE(zone().kind, CloudZoneState::Kind::removed);

  coordinator_.reset();
  EXPECT_NE(coordinator().start().kind(), Kind::zoneRemoved);
  EXPECT_EQ(syncUntilSettled().kind(), Kind::upToDate);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CloudUploadAgainCrashTest,
                         ::testing::ValuesIn(kUploadAgainLabels), [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '.');
                           return name;
                         });

}  // namespace
}  // namespace kivo
