#include <gtest/gtest.h>

#include <string>

#include "cloudsync/cloud_sync_fixture.h"
#include "sync/recovery_key.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
using Outcome = CloudRecoveryRotationOutcome;

class CloudRecoveryWordsTest : public test::CoordinatorTest {
 protected:
  static RecoveryChoice newWords() {
    return RecoveryChoice::saved("offer-" + newUUIDv7(std::chrono::system_clock::now()),
                                 RecoveryKey::generate());
  }
  std::int64_t bundleRevision() {
    return *scalar<std::int64_t>("SELECT bundleRevision FROM ck_state");
  }
};

TEST_F(CloudRecoveryWordsTest, WithoutASessionNothingIsReplacedEvenWhenBound) {
  bindNewAccount();
  EXPECT_EQ(
      test::kindOf<CloudCoordinatorError>([&] { coordinator().replaceRecoveryWords(newWords()); }),
      CloudCoordinatorError::Kind::notRunning);
}

TEST_F(CloudRecoveryWordsTest, NewWordsRewriteTheBundleAsItsNextRevision) {
  bindNewAccount();
  ASSERT_EQ(coordinator().start().kind(), Kind::upToDate);
  const std::int64_t revision = bundleRevision();
  EXPECT_EQ(coordinator().replaceRecoveryWords(newWords()), Outcome::replaced(revision + 1));
  EXPECT_EQ(bundleRevision(), revision + 1);
  EXPECT_EQ(coordinator().recoveryState(), CloudRecoveryState::saved);
  // The cycles go on with the rewritten bundle.
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
}

TEST_F(CloudRecoveryWordsTest, AnAccountGenerationThatMovesDuringTheWriteIsRefused) {
  bindNewAccount();
  ASSERT_EQ(coordinator().start().kind(), Kind::upToDate);
  cloud_.beforeNextWrite([&] { exec("UPDATE ck_state SET generation=generation+1 WHERE id=1"); });
  EXPECT_EQ(
      test::kindOf<CloudSyncStoreError>([&] { coordinator().replaceRecoveryWords(newWords()); }),
      CloudSyncStoreError::Kind::staleAccountGeneration);
}

}  // namespace
}  // namespace kivo
