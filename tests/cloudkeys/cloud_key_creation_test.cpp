// Key creation: the undisturbed road, a stop at every labelled step finished by the next call,
// two computers racing for the bundle, and the refusals that leave nothing behind.
#include "cloudkeys/cloud_key_creation.h"

#include <gtest/gtest.h>

#include <barrier>
#include <regex>
#include <thread>

#include "cloudkeys/cloud_keys_fixture.h"

namespace kivo::test {
namespace {

using ErrorKind = CloudKeyError::Kind;
using Result = CloudKeyCreationResult;
using StepKind = CloudKeyCreationStep::Kind;

const std::vector<std::string> kUndisturbed = {
    "keys.afterProbe",         "keys.afterPending",       "keys.afterSeed",
    "keys.beforeBundle",       "keys.afterBundleWritten", "keys.afterBundle",
    "keys.afterRecoveryState", "keys.afterPendingCleared"};

// What a finished creation must have left in the library, the keyring and the cloud.
void expectCreated(KeyWorld& world, KeyLibrary& library, const std::string& accountId,
                   CloudRecoveryState recovery) {
  EXPECT_TRUE(std::regex_match(accountId, std::regex("ck-[0-9a-f-]{36}"))) << accountId;
  EXPECT_EQ(world.bundleRecords(), 1u);
  EXPECT_EQ(library.seeds.pendingCreation(), std::nullopt);
  EXPECT_EQ(library.local(), (CloudKeyLocalState{accountId, recovery, 1}));
  EXPECT_EQ(library.seeds.revisionMark(accountId), 1);
  const auto seed = library.seeds.seed(accountId);
  ASSERT_TRUE(seed);
  const auto fetched = library.bundles->fetch();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->bundle.accountId, accountId);
  EXPECT_EQ(CloudKeyBundle::openWithSeed(fetched->bundle, *seed).recovery, recovery);
  EXPECT_TRUE(library.creation().isComplete());
}

TEST(CloudKeyCreation, AFirstLibraryCreatesTheKeysInFourStepsPastEveryLabel) {
  KeyWorld world;
  auto library = world.library();
  CloudKeyCreation creation = library->creation();
  const RecoveryKey words = RecoveryKey::generate();

  const std::string accountId = creation.begin(savedChoice(words));
  std::vector<StepKind> steps;
  for (int i = 0; i < 5; ++i) steps.push_back(creation.step().kind);
  EXPECT_EQ(steps, (std::vector<StepKind>{StepKind::seedSaved, StepKind::bundleCreated,
                                          StepKind::recoveryStateSet, StepKind::completed,
                                          StepKind::idle}));
  EXPECT_EQ(library->crash->recordedLabels(), kUndisturbed);
  expectCreated(world, *library, accountId, CloudRecoveryState::saved);

  // The recovery words of the choice open the envelope.
  const auto fetched = library->bundles->fetch();
  EXPECT_EQ(AccountKeys::openEnvelope(fetched->bundle.envelope, words).accountID, accountId);

  // Complete keys: the same account at once, whatever the choice, and nothing written.
  const std::int64_t writes = world.cloud.callCount(InMemoryCloudDatabase::Operation::write);
  const int saves = library->state.saves;
  EXPECT_EQ(creation.create(RecoveryChoice::acknowledgedRisk()),
            (Result{Result::Kind::created, accountId}));
  EXPECT_EQ(world.cloud.callCount(InMemoryCloudDatabase::Operation::write), writes);
  EXPECT_EQ(library->state.saves, saves);

  const AccountKeys keys =
      CloudKeyBundle::openWithSeed(fetched->bundle, *library->seeds.seed(accountId)).keys;
  EXPECT_NO_THROW(creation.requireComplete(keys));
  EXPECT_EQ(keyErrorOf([&] { creation.requireComplete(AccountKeys::generate(accountId)); }),
            ErrorKind::creationIncomplete);
}

TEST(CloudKeyCreation, AStopAtAnyLabelIsFinishedByTheNextCreate) {
  struct Case {
    std::string label;
    bool lostRace;
  };
  std::vector<Case> cases;
  for (const auto& label : kUndisturbed) cases.push_back({label, false});
  for (const char* label : {"keys.afterLostRace", "keys.afterOwnSeedRemoved",
                            "keys.afterPendingCleared", "keys.beforeBundle"})
    cases.push_back({label, true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + (c.lostRace ? " (lost race)" : ""));
    KeyWorld world;
    std::string winner;
    if (c.lostRace) {
      auto first = world.library();
      winner = first->creation().create(RecoveryChoice::acknowledgedRisk()).accountId;
    }
    auto library = world.library();
    CloudKeyCreation creation = library->creation();
    library->crash->arm(c.label, 0);
    EXPECT_THROW(creation.create(savedChoice(RecoveryKey::generate())), CrashInjected);
    const auto pending = library->seeds.pendingCreation();
    const std::optional<std::string> attempt =
        pending ? std::optional<std::string>(pending->accountId) : std::nullopt;

    const Result result = creation.create(RecoveryChoice::acknowledgedRisk());
    if (!c.lostRace) {
      ASSERT_EQ(result.kind, Result::Kind::created);
      if (attempt) {
        EXPECT_EQ(result.accountId, *attempt);
      }
      // A stop before the pending item starts again with the choice given now.
      expectCreated(world, *library, result.accountId,
                    c.label == "keys.afterProbe" ? CloudRecoveryState::acknowledgedSkip
                                                 : CloudRecoveryState::saved);
    } else {
      EXPECT_EQ(result, (Result{Result::Kind::anotherDeviceWon, winner}));
      EXPECT_EQ(world.bundleRecords(), 1u);
      EXPECT_EQ(library->seeds.pendingCreation(), std::nullopt);
      EXPECT_EQ(library->local(), CloudKeyLocalState{});
      if (attempt) {
        EXPECT_EQ(library->seeds.seed(*attempt), std::nullopt);
      }
      EXPECT_EQ(library->seeds.revisionMark(winner), std::nullopt);
    }
  }
}

TEST(CloudKeyCreation, OfTwoComputersCreatingAtOnceExactlyOneBundleWins) {
  KeyWorld world;
  auto a = world.library();
  auto b = world.library();
  std::barrier start(2);
  Result results[2];
  const auto run = [&](KeyLibrary& library, Result& result) {
    CloudKeyCreation creation = library.creation();
    start.arrive_and_wait();
    result = creation.create(RecoveryChoice::acknowledgedRisk());
  };
  std::thread first([&] { run(*a, results[0]); });
  std::thread second([&] { run(*b, results[1]); });
  first.join();
  second.join();

  EXPECT_EQ(world.bundleRecords(), 1u);
  const int winnerIndex = results[0].kind == Result::Kind::created ? 0 : 1;
  KeyLibrary& winner = winnerIndex == 0 ? *a : *b;
  KeyLibrary& loser = winnerIndex == 0 ? *b : *a;
  const Result& won = results[winnerIndex];
  ASSERT_EQ(won.kind, Result::Kind::created);
  EXPECT_EQ(results[1 - winnerIndex], (Result{Result::Kind::anotherDeviceWon, won.accountId}));
  expectCreated(world, winner, won.accountId, CloudRecoveryState::acknowledgedSkip);
  EXPECT_EQ(loser.seeds.pendingCreation(), std::nullopt);
  EXPECT_EQ(loser.local(), CloudKeyLocalState{});
  // Its own seed went with its attempt, and nothing of it reaches the other computers.
  EXPECT_TRUE(world.keychain->accountsSeenBy(loser.seeds.deviceId()).empty());
  world.keychain->synchronize();
  EXPECT_EQ(world.keychain->accountsSeenBy(loser.seeds.deviceId()),
            std::vector<std::string>{won.accountId});
}

TEST(CloudKeyCreation, APendingAttemptKeepsItsOwnRecoveryChoice) {
  KeyWorld world;
  auto library = world.library();
  CloudKeyCreation creation = library->creation();
  library->crash->arm("keys.afterPending", 0);
  EXPECT_THROW(creation.create(savedChoice(RecoveryKey::generate())), CrashInjected);
  const Result result = creation.create(RecoveryChoice::acknowledgedRisk());
  expectCreated(world, *library, result.accountId, CloudRecoveryState::saved);
}

TEST(CloudKeyCreation, ASkippedRecoveryKeyIsRecordedAsSkippedEverywhere) {
  KeyWorld world;
  auto library = world.library();
  CloudKeyCreation creation = library->creation();
  library->crash->arm("keys.afterBundle", 0);
  EXPECT_THROW(creation.create(RecoveryChoice::acknowledgedRisk()), CrashInjected);
  EXPECT_EQ(library->seeds.pendingCreation()->recovery, CloudRecoveryState::acknowledgedSkip);
  const Result result = creation.create(RecoveryChoice::acknowledgedRisk());
  expectCreated(world, *library, result.accountId, CloudRecoveryState::acknowledgedSkip);
}

TEST(CloudKeyCreation, RefusalsBeforeThePendingItemWriteNothing) {
  KeyWorld world;
  // A library that has keys but no pending item: the probe is not even asked.
  auto keyed = world.library();
  keyed->keyState.saveKeyState("ck-known", CloudRecoveryState::saved, 1);
  EXPECT_EQ(keyErrorOf([&] { keyed->creation().begin(RecoveryChoice::acknowledgedRisk()); }),
            ErrorKind::alreadyComplete);
  EXPECT_EQ(keyed->probe.asked, 0);

  using A = KeyringAvailability;
  for (const A& answer : {A::unavailable(A::Reason::deviceLocked), A::failedReadBack()}) {
    auto library = world.library();
    library->probe.answer = answer;
    const auto error = errorOf<CloudKeyError>(
        [&] { library->creation().create(RecoveryChoice::acknowledgedRisk()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CloudKeyError::keychainUnavailable(answer));
    EXPECT_EQ(library->seeds.pendingCreation(), std::nullopt);
  }
  // A keyring that fails under the steps is the same error, mapped.
  auto locked = world.library();
  world.keychain->setAvailability(locked->seeds.deviceId(),
                                  A::unavailable(A::Reason::deviceLocked));
  locked->probe.answer = A::usable();
  EXPECT_EQ(errorOf<CloudKeyError>([&] {
              locked->creation().create(RecoveryChoice::acknowledgedRisk());
            }).value_or(CloudKeyError(ErrorKind::noBundle)),
            CloudKeyError::keychainUnavailable(A::unavailable(A::Reason::deviceLocked)));
  EXPECT_EQ(world.bundleRecords(), 0u);
}

TEST(CloudKeyCreation, ADifferentStoredSeedStopsEveryCallUntilResolvedElsewhere) {
  KeyWorld world;
  auto library = world.library();
  CloudKeyCreation creation = library->creation();
  const std::string accountId = creation.begin(RecoveryChoice::acknowledgedRisk());
  library->seeds.saveSeed(std::string(32, 'x'), accountId);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(keyErrorOf([&] { creation.create(RecoveryChoice::acknowledgedRisk()); }),
              ErrorKind::seedConflict);
  EXPECT_EQ(world.bundleRecords(), 0u);
  EXPECT_TRUE(library->seeds.pendingCreation());
}

TEST(CloudKeyCreation, AnUnconfirmedBundleWriteIsWrittenAgainByTheNextCall) {
  KeyWorld world;
  auto library = world.library();
  CloudKeyCreation creation = library->creation();
  world.cloud.failCall(InMemoryCloudDatabase::Operation::write, 1,
                       {LocalCloudError::Kind::database, "disk"});
  EXPECT_EQ(keyErrorOf([&] { creation.create(RecoveryChoice::acknowledgedRisk()); }),
            ErrorKind::bundleNotWritten);
  const auto pending = library->seeds.pendingCreation();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->bundleCreated);
  const Result result = creation.create(RecoveryChoice::acknowledgedRisk());
  EXPECT_EQ(result.accountId, pending->accountId);
  expectCreated(world, *library, result.accountId, CloudRecoveryState::acknowledgedSkip);
}

TEST(CloudKeyCreation, ALocalStateOfAnotherAccountStopsTheCreatedBundle) {
  KeyWorld world;
  auto library = world.library();
  CloudKeyCreation creation = library->creation();
  library->crash->arm("keys.afterBundle", 0);
  EXPECT_THROW(creation.create(RecoveryChoice::acknowledgedRisk()), CrashInjected);
  library->keyState.saveKeyState("ck-someone-else", CloudRecoveryState::saved, 1);
  EXPECT_EQ(keyErrorOf([&] { creation.step(); }), ErrorKind::accountMismatch);
  EXPECT_TRUE(library->seeds.pendingCreation());
}

}  // namespace
}  // namespace kivo::test
