// Joining an account another library created: through the seed a second library of the same
// user finds in the shared keyring, by waiting for it, or with the 24 recovery words.
#include "cloudkeys/cloud_key_join.h"

#include <gtest/gtest.h>

#include "cloudkeys/cloud_keys_fixture.h"

namespace kivo::test {
namespace {

using ErrorKind = CloudKeyError::Kind;
using JoinKind = CloudKeyJoinState::Kind;
using A = KeyringAvailability;

// A library whose account a first library created, and a clock the test moves.
class JoinWorld : public ::testing::Test {
 protected:
  JoinWorld() {
    creator = world.library();
    const RecoveryKeyOffer offer = RecoveryKeyOffer::make();
    words = offer.words;
    accountId = creator->creation().create(RecoveryChoice::saved(offer.id, offer.key)).accountId;
    seed = *creator->seeds.seed(accountId);
  }
  CloudKeyJoin joinOf(KeyLibrary& library) {
    return CloudKeyJoin(library.seeds, library.probe, *library.bundles, library.state,
                        [this] { return now; });
  }

  KeyWorld world;
  std::unique_ptr<KeyLibrary> creator;
  std::string words;
  std::string accountId;
  std::string seed;
  Timestamp now = Timestamp(std::chrono::seconds(1'800'000'000));
};

TEST_F(JoinWorld, ASecondLibraryOfTheSameKeyringFindsTheSeedAndIsReady) {
  auto second = world.libraryBeside(*creator);
  CloudKeyJoin join = joinOf(*second);
  const CloudKeyJoinEvaluation evaluation = join.evaluate();
  EXPECT_EQ(evaluation.state.kind, JoinKind::ready);
  ASSERT_TRUE(evaluation.keys);
  EXPECT_EQ(evaluation.keys->masterKey.bytes(), seed);
  EXPECT_EQ(evaluation.accountId, accountId);
  EXPECT_EQ(evaluation.verifiedBundle, creator->bundles->fetch()->bundle);
  EXPECT_EQ(second->local(), (CloudKeyLocalState{accountId, CloudRecoveryState::saved, 1}));
  EXPECT_EQ(second->seeds.revisionMark(accountId), 1);
  // Nothing changed: nothing more to store.
  const int saves = second->state.saves;
  EXPECT_EQ(join.evaluate().state.kind, JoinKind::ready);
  EXPECT_EQ(second->state.saves, saves);
}

TEST_F(JoinWorld, ALibraryUnderAnotherKeyringWaitsWithGrowingDelaysThenJoinsWithTheWords) {
  auto elsewhere = world.library();
  CloudKeyJoin join = joinOf(*elsewhere);
  const Timestamp start = now;
  std::vector<double> delays;
  for (int i = 0; i < 10; ++i) {
    const CloudKeyJoinEvaluation evaluation = join.evaluate();
    ASSERT_EQ(evaluation.state.kind, JoinKind::waitingForKeychain);
    EXPECT_EQ(evaluation.state.since, start);
    EXPECT_FALSE(evaluation.state.stillWaiting);
    EXPECT_EQ(evaluation.accountId, accountId);
    delays.push_back(*evaluation.retryAfter);
  }
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  now = start + std::chrono::seconds(599);
  EXPECT_FALSE(join.evaluate().state.stillWaiting);
  now = start + std::chrono::seconds(600);
  EXPECT_TRUE(join.evaluate().state.stillWaiting);

  // A locked keyring interrupts the wait without restarting it.
  elsewhere->probe.answer = A::unavailable(A::Reason::deviceLocked);
  const CloudKeyJoinEvaluation locked = join.evaluate();
  EXPECT_EQ(locked.state.kind, JoinKind::keychainUnavailable);
  EXPECT_EQ(locked.state.availability, A::unavailable(A::Reason::deviceLocked));
  elsewhere->probe.answer = A::failedReadBack();
  EXPECT_EQ(join.evaluate().state.availability, A::failedReadBack());
  elsewhere->probe.answer.reset();
  EXPECT_EQ(join.evaluate().state.since, start);

  const CloudKeyJoinResult joined = join.joinWithRecoveryWords("  " + words + "\n");
  EXPECT_TRUE(joined.seedStored);
  EXPECT_EQ(joined.blockedBy, std::nullopt);
  EXPECT_EQ(joined.keys.masterKey.bytes(), seed);
  EXPECT_EQ(elsewhere->seeds.seed(accountId), seed);
  EXPECT_EQ(elsewhere->seeds.revisionMark(accountId), 1);
  EXPECT_EQ(elsewhere->local(), (CloudKeyLocalState{accountId, CloudRecoveryState::saved, 1}));
  EXPECT_EQ(join.evaluate().state.kind, JoinKind::ready);
}

TEST_F(JoinWorld, ABundleThatIsGoneEndsTheWaitAndLeavesNothingToJoin) {
  auto elsewhere = world.library();
  CloudKeyJoin join = joinOf(*elsewhere);
  join.evaluate();
  join.evaluate();
  world.cloud.deleteRecords(CloudDatabaseGateway::defaultZoneName, {"keybundle"});
  EXPECT_EQ(join.evaluate().state.kind, JoinKind::noBundle);
  EXPECT_EQ(keyErrorOf([&] { join.joinWithRecoveryWords(words); }), ErrorKind::noBundle);
}

TEST_F(JoinWorld, ALibraryThatKnewAnAccountNeedsTheRecoveryWords) {
  for (const CloudKeyLocalState& local :
       {CloudKeyLocalState{accountId, CloudRecoveryState::saved, 1},
        CloudKeyLocalState{std::nullopt, CloudRecoveryState::pending, 0}}) {
    auto elsewhere = world.library();
    elsewhere->keyState.saveKeyState(local.accountId, local.recovery, local.bundleRevision);
    const CloudKeyJoinEvaluation evaluation = joinOf(*elsewhere).evaluate();
    EXPECT_EQ(evaluation.state.kind, JoinKind::needsRecoveryKey);
    EXPECT_EQ(evaluation.retryAfter, std::nullopt);
  }
}

TEST_F(JoinWorld, ABundleThatDoesNotFitIsAMismatchAndStoresNothing) {
  struct Case {
    std::string name;
    std::function<void(KeyLibrary&)> setUp;
    CloudKeyError mismatch;
  };
  const std::vector<Case> cases = {
      {"older than the mark", [&](KeyLibrary& l) { l.seeds.saveRevisionMark(5, accountId); },
       CloudKeyError(ErrorKind::bundleRollback)},
      {"another account",
       [&](KeyLibrary& l) { l.keyState.saveKeyState("ck-other", CloudRecoveryState::saved, 1); },
       CloudKeyError(ErrorKind::accountMismatch)},
      {"a seed that does not open it",
       [&](KeyLibrary& l) { l.seeds.saveSeed(std::string(32, 'w'), accountId); },
       CloudKeyError(ErrorKind::keyMismatch)},
  };
  for (const Case& c : cases) {
    auto library = world.library();
    c.setUp(*library);
    const CloudKeyLocalState before = library->local();
    const int saves = library->state.saves;
    const auto mark = library->seeds.revisionMark(accountId);
    const CloudKeyJoinEvaluation evaluation = joinOf(*library).evaluate();
    EXPECT_EQ(evaluation.state.kind, JoinKind::keyMismatch) << c.name;
    EXPECT_EQ(evaluation.mismatch, c.mismatch) << c.name;
    EXPECT_EQ(evaluation.keys, std::nullopt) << c.name;
    EXPECT_EQ(library->local(), before) << c.name;
    EXPECT_EQ(library->state.saves, saves) << c.name;
    EXPECT_EQ(library->seeds.revisionMark(accountId), mark) << c.name;
  }
}

TEST(CloudKeyJoin, ASkippedCanaryJoinsAsAcknowledgedSkip) {
  KeyWorld world;
  auto creator = world.library();
  const std::string accountId =
      creator->creation().create(RecoveryChoice::acknowledgedRisk()).accountId;
  auto second = world.libraryBeside(*creator);
  CloudKeyJoin join(second->seeds, second->probe, *second->bundles, second->state);
  EXPECT_EQ(join.evaluate().state.kind, JoinKind::ready);
  EXPECT_EQ(second->local(),
            (CloudKeyLocalState{accountId, CloudRecoveryState::acknowledgedSkip, 1}));
  EXPECT_EQ(second->state.saves, 1);
  join.evaluate();
  EXPECT_EQ(second->state.saves, 1);
}

TEST_F(JoinWorld, RecoveryWordsMustOpenThisAccountAndAConflictingSeedBlocksStoring) {
  auto elsewhere = world.library();
  CloudKeyJoin join = joinOf(*elsewhere);
  const std::string otherWords = RecoveryKey::generate().words();
  for (const std::string& typed : {otherWords, std::string("not twenty four words"), std::string()})
    EXPECT_EQ(keyErrorOf([&] { join.joinWithRecoveryWords(typed); }),
              ErrorKind::invalidRecoveryKey);
  EXPECT_STREQ(CloudKeyError(ErrorKind::invalidRecoveryKey).what(),
               "The recovery key does not open this account.");

  elsewhere->seeds.saveSeed(std::string(32, 'z'), accountId);
  const CloudKeyJoinResult blocked = join.joinWithRecoveryWords(words);
  EXPECT_FALSE(blocked.seedStored);
  EXPECT_EQ(blocked.blockedBy, CloudKeyError(ErrorKind::seedConflict));
  EXPECT_EQ(blocked.keys.accountID, accountId);
  EXPECT_EQ(elsewhere->seeds.revisionMark(accountId), std::nullopt);
  EXPECT_EQ(elsewhere->local(), CloudKeyLocalState{});

  auto beside = world.libraryBeside(*creator);
  const CloudKeyJoinResult same = joinOf(*beside).joinWithRecoveryWords(words);
  EXPECT_TRUE(same.seedStored);
  EXPECT_EQ(beside->local(), (CloudKeyLocalState{accountId, CloudRecoveryState::saved, 1}));

  auto lockedOut = world.library();
  world.keychain->setAvailability(lockedOut->seeds.deviceId(),
                                  A::unavailable(A::Reason::deviceLocked));
  const CloudKeyJoinResult unstored = joinOf(*lockedOut).joinWithRecoveryWords(words);
  EXPECT_FALSE(unstored.seedStored);
  EXPECT_EQ(unstored.blockedBy,
            CloudKeyError::seedNotStored(A::unavailable(A::Reason::deviceLocked)));
  EXPECT_EQ(lockedOut->local(), CloudKeyLocalState{});
}

}  // namespace
}  // namespace kivo::test
