#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "cloudkeys/cloud_key_bundle_store.h"
#include "cloudsync/cloud_sync_fixture.h"
#include "sync/account_key_error.h"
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
  CloudKeyBundle bundleInTheCloud() {
    CloudSyncKeyStateStore results(gatewayStore_);
    return CloudKeyBundleStore(*gateway_, results).fetch().value().bundle;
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

TEST_F(CloudRecoveryWordsTest, WordsAnotherLibraryWroteFirstAreAdoptedNotOverwritten) {
  const AccountKeys keys = bindNewAccount();
  ASSERT_EQ(coordinator().start().kind(), Kind::upToDate);
  keychain_->synchronize();
  test::OtherLibrary other(cloud_, keychain_, "other.test");
  ASSERT_EQ(other.coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt).kind(),
            Kind::upToDate);
  const std::int64_t revision = bundleRevision();
  const RecoveryChoice theirs = newWords();
  const RecoveryChoice mine = newWords();

  // The other library's rewrite lands right before this one's bundle write, the only write made
  // on this thread; the background cycles of either library write on their own threads.
  const std::thread::id here = std::this_thread::get_id();
  std::optional<Outcome> theirOutcome;
  std::function<void()> race = [&] {
    if (std::this_thread::get_id() != here) {
      cloud_.beforeNextWrite(race);
      return;
    }
    theirOutcome = other.coordinator().replaceRecoveryWords(theirs);
  };
  cloud_.beforeNextWrite(race);
  const Outcome outcome = coordinator().replaceRecoveryWords(mine);
  cloud_.beforeNextWrite(nullptr);

  ASSERT_EQ(theirOutcome, Outcome::replaced(revision + 1));
  EXPECT_EQ(outcome, Outcome::lostRace());
  // iCloud keeps their bundle: their words open it, the words offered here do not.
  const CloudKeyBundle bundle = bundleInTheCloud();
  EXPECT_EQ(bundle.rev, revision + 1);
  EXPECT_EQ(AccountKeys::openEnvelope(bundle.envelope, *theirs.key), keys);
  EXPECT_THROW(AccountKeys::openEnvelope(bundle.envelope, *mine.key), AccountKeyError);
  // This library follows their revision, and its cycles and a later replacement go on from it.
  EXPECT_EQ(bundleRevision(), revision + 1);
  EXPECT_EQ(coordinator().recoveryState(), CloudRecoveryState::saved);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(coordinator().replaceRecoveryWords(mine), Outcome::replaced(revision + 2));
  EXPECT_EQ(AccountKeys::openEnvelope(bundleInTheCloud().envelope, *mine.key), keys);
}

}  // namespace
}  // namespace kivo
