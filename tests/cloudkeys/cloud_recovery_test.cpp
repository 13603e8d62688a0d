// The recovery words: the offer and its check words, the choice, the reminder rules, and the
// rotation that seals the same keys for new words as the next bundle revision.
#include "cloudkeys/cloud_recovery.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cloudkeys/cloud_keys_fixture.h"
#include "sync/account_key_error.h"

namespace kivo::test {
namespace {

using ErrorKind = CloudKeyError::Kind;
using Outcome = CloudRecoveryRotationOutcome;

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::map<int, std::string> typedWords(const RecoveryKeyOffer& offer) {
  const auto words = wordsOf(offer.words);
  std::map<int, std::string> typed;
  for (int p : offer.checkPositions) typed[p] = words[static_cast<std::size_t>(p)];
  return typed;
}

TEST(RecoveryKeyOffer, AnOfferHasTwentyFourWordsAndThreeAscendingCheckPositions) {
  const RecoveryKeyOffer first = RecoveryKeyOffer::make();
  const RecoveryKeyOffer second = RecoveryKeyOffer::make();
  for (const RecoveryKeyOffer* offer : {&first, &second}) {
    EXPECT_EQ(wordsOf(offer->words).size(), 24u);
    EXPECT_EQ(offer->words.find("  "), std::string::npos);
    ASSERT_EQ(offer->checkPositions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(offer->checkPositions.begin(), offer->checkPositions.end()));
    EXPECT_EQ(std::set<int>(offer->checkPositions.begin(), offer->checkPositions.end()).size(), 3u);
    for (int p : offer->checkPositions) EXPECT_TRUE(p >= 0 && p < 24) << p;
    EXPECT_EQ(RecoveryKey::fromWords(offer->words), offer->key);
  }
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.key, second.key);
}

TEST(RecoveryKeyOffer, TypedWordsConfirmLenientlyAndAnyOtherTypingIsRefused) {
  const RecoveryKeyOffer offer = RecoveryKeyOffer::make();
  std::map<int, std::string> messy = typedWords(offer);
  for (auto& [p, word] : messy) {
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    word = "  \n" + word + "\t ";
  }
  const RecoveryChoice choice = offer.confirmRecoveryWords(messy);
  EXPECT_EQ(choice, RecoveryChoice::saved(offer.id, offer.key));

  std::map<int, std::string> wrongFirst = typedWords(offer);
  wrongFirst.begin()->second += "x";
  std::map<int, std::string> wrongLast = typedWords(offer);
  wrongLast.rbegin()->second = "";
  std::map<int, std::string> missing = typedWords(offer);
  missing.erase(missing.begin());
  std::map<int, std::string> extra = typedWords(offer);
  extra[offer.checkPositions.back() == 23 ? 0 : 23] = "word";
  std::map<int, std::string> otherPosition = missing;
  otherPosition[offer.checkPositions.front() == 0 ? 23 : 0] = "word";
  for (const auto& typed : {wrongFirst, wrongLast, missing, extra, otherPosition})
    EXPECT_EQ(keyErrorOf([&] { offer.confirmRecoveryWords(typed); }),
              ErrorKind::recoveryWordsNotConfirmed);
}

TEST(RecoveryKeyOffer, DescriptionsHideTheWordsAndTheKey) {
  RecoveryKeyOffer offer = RecoveryKeyOffer::make();
  offer.checkPositions = {2, 9, 17};
  EXPECT_EQ(offer.description(), "RecoveryKeyOffer(id: " + offer.id +
                                     ", words: <redacted>, checkPositions: [2, 9, 17])");
  const RecoveryChoice saved = RecoveryChoice::saved("offer-7", offer.key);
  EXPECT_EQ(saved.description(), "RecoveryChoice.saved(offer: offer-7, key: <redacted>)");
  for (const auto& word : wordsOf(offer.words)) {
    EXPECT_EQ(offer.description().find(" " + word + ","), std::string::npos);
    EXPECT_EQ(saved.description().find(word + ")"), std::string::npos);
  }
  EXPECT_EQ(RecoveryChoice::acknowledgedRisk().description(), "RecoveryChoice.acknowledgedRisk");
}

TEST(RecoveryChoice, SkippingNeedsTheAcknowledgement) {
  EXPECT_EQ(keyErrorOf([] { RecoveryChoice::skipRecovery(false); }),
            ErrorKind::acknowledgementRequired);
  EXPECT_FALSE(RecoveryChoice::skipRecovery(true).isSaved());
}

TEST(CloudRecoveryReminder, OnlyAPendingOrSkippedKeyNeedsAttentionAndOnlySkippedReopens) {
  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store(db);
  CloudSyncKeyStateStore state(store);
  const std::vector<std::tuple<CloudRecoveryState, bool, CloudRecoveryState>> cases = {
      {CloudRecoveryState::none, false, CloudRecoveryState::none},
      {CloudRecoveryState::pending, true, CloudRecoveryState::pending},
      {CloudRecoveryState::saved, false, CloudRecoveryState::saved},
      {CloudRecoveryState::acknowledgedSkip, true, CloudRecoveryState::pending},
  };
  for (const auto& [before, attention, after] : cases) {
    EXPECT_EQ(CloudRecoveryReminder::needsAttention(before), attention);
    EXPECT_EQ(CloudRecoveryReminder::wasSkipped(before),
              before == CloudRecoveryState::acknowledgedSkip);
    state.saveKeyState("acct", before, 4);
    CountingStateStore counted(state);
    CloudRecoveryReminder::reopenSkipped(counted);
    EXPECT_EQ(state.loadKeyState(), (CloudKeyLocalState{"acct", after, 4}));
    EXPECT_EQ(counted.saves, before == CloudRecoveryState::acknowledgedSkip ? 1 : 0);
  }
}

// A library with keys at bundle revision `rev`, sealed for `words`.
struct KeyedLibrary {
  KeyedLibrary(KeyWorld& world, std::int64_t rev)
      : library(world.library()),
        keys(AccountKeys::generate("ck-rotating")),
        words(RecoveryKey::generate()) {
    const CloudKeyBundle bundle =
        CloudKeyBundle::make(keys, rev, keys.makeEnvelope(words), CloudRecoveryState::pending);
    EXPECT_EQ(library->bundles->create(bundle), CloudKeyBundleWrite::written());
    library->seeds.saveSeed(keys.masterKey.bytes(), keys.accountID);
    library->seeds.saveRevisionMark(rev, keys.accountID);
    library->keyState.saveKeyState(keys.accountID, CloudRecoveryState::pending, rev);
  }
  CloudKeyBundle current() { return library->bundles->fetch()->bundle; }

  std::unique_ptr<KeyLibrary> library;
  AccountKeys keys;
  RecoveryKey words;
};

TEST(CloudRecoveryRotation, ARotationWritesTheNextRevisionThatOnlyTheNewWordsOpen) {
  KeyWorld world;
  KeyedLibrary keyed(world, 5);
  const RecoveryKey fresh = RecoveryKey::generate();
  CloudRecoveryRotation rotation = keyed.library->rotation();
  EXPECT_EQ(rotation.rotate(savedChoice(fresh), keyed.keys), Outcome::replaced(6));

  EXPECT_EQ(keyed.library->local(),
            (CloudKeyLocalState{keyed.keys.accountID, CloudRecoveryState::saved, 6}));
  EXPECT_EQ(keyed.library->seeds.revisionMark(keyed.keys.accountID), 6);
  const CloudKeyBundle written = keyed.current();
  EXPECT_EQ(written.rev, 6);
  EXPECT_EQ(CloudKeyBundle::verifyKeys(written, keyed.keys), CloudRecoveryState::saved);
  EXPECT_EQ(AccountKeys::openEnvelope(written.envelope, fresh), keyed.keys);
  EXPECT_THROW(AccountKeys::openEnvelope(written.envelope, keyed.words), AccountKeyError);
  EXPECT_EQ(world.bundleRecords(), 1u);
}

TEST(CloudRecoveryRotation, ASkippedChoiceIsRefusedBeforeAnythingIsRead) {
  KeyWorld world;
  KeyedLibrary keyed(world, 1);
  const std::int64_t reads = world.cloud.callCount(InMemoryCloudDatabase::Operation::records);
  EXPECT_EQ(keyErrorOf([&] {
              keyed.library->rotation().prepare(RecoveryChoice::acknowledgedRisk(), keyed.keys);
            }),
            ErrorKind::recoveryWordsNotConfirmed);
  EXPECT_EQ(world.cloud.callCount(InMemoryCloudDatabase::Operation::records), reads);
}

TEST(CloudRecoveryRotation, ARotationOfAnotherLibraryInBetweenIsAdoptedNotOverwritten) {
  KeyWorld world;
  KeyedLibrary keyed(world, 2);
  // A second library of the same account, on another computer.
  auto other = world.library();
  other->keyState.saveKeyState(keyed.keys.accountID, CloudRecoveryState::pending, 2);
  CloudRecoveryRotation mine = keyed.library->rotation();
  const CloudRecoveryRotation::Draft draft =
      mine.prepare(savedChoice(RecoveryKey::generate()), keyed.keys);
  EXPECT_EQ(draft.revision(), 3);
  EXPECT_EQ(other->rotation().rotate(savedChoice(RecoveryKey::generate()), keyed.keys),
            Outcome::replaced(3));
  const CloudKeyBundle theirs = keyed.current();

  EXPECT_EQ(mine.commit(draft, keyed.keys), Outcome::lostRace());
  EXPECT_EQ(keyed.current(), theirs);
  EXPECT_EQ(keyed.library->local(),
            (CloudKeyLocalState{keyed.keys.accountID, CloudRecoveryState::saved, 3}));
  EXPECT_EQ(keyed.library->seeds.revisionMark(keyed.keys.accountID), 3);
}

TEST(CloudRecoveryRotation, ALocalStateBehindTheBundleCatchesUpFirstThenRotates) {
  KeyWorld world;
  KeyedLibrary keyed(world, 4);
  // This library last recorded revision 3 of the account.
  keyed.library->keyState.saveKeyState(keyed.keys.accountID, CloudRecoveryState::pending, 3);
  CloudRecoveryRotation rotation = keyed.library->rotation();
  const std::int64_t writes = world.cloud.callCount(InMemoryCloudDatabase::Operation::write);
  EXPECT_EQ(rotation.rotate(savedChoice(RecoveryKey::generate()), keyed.keys), Outcome::lostRace());
  EXPECT_EQ(world.cloud.callCount(InMemoryCloudDatabase::Operation::write), writes);
  // The canary says skipped: the local pending state stays, the revision catches up.
  EXPECT_EQ(keyed.library->local(),
            (CloudKeyLocalState{keyed.keys.accountID, CloudRecoveryState::pending, 4}));
  EXPECT_EQ(rotation.rotate(savedChoice(RecoveryKey::generate()), keyed.keys),
            Outcome::replaced(5));
}

TEST(CloudRecoveryRotation, ForeignKeysAndOlderBundlesAreRefused) {
  KeyWorld world;
  KeyedLibrary keyed(world, 4);
  CloudRecoveryRotation rotation = keyed.library->rotation();
  EXPECT_EQ(keyErrorOf([&] {
              rotation.prepare(savedChoice(RecoveryKey::generate()),
                               AccountKeys::generate(keyed.keys.accountID));
            }),
            ErrorKind::keyMismatch);
  keyed.library->seeds.saveRevisionMark(9, keyed.keys.accountID);
  EXPECT_EQ(keyErrorOf([&] { rotation.prepare(savedChoice(RecoveryKey::generate()), keyed.keys); }),
            ErrorKind::bundleRollback);
  auto empty = world.library();
  KeyWorld nothing;
  auto lonely = nothing.library();
  EXPECT_EQ(keyErrorOf([&] {
              lonely->rotation().prepare(savedChoice(RecoveryKey::generate()), keyed.keys);
            }),
            ErrorKind::noBundle);
  empty->keyState.saveKeyState("ck-other", CloudRecoveryState::saved, 1);
  EXPECT_EQ(keyErrorOf([&] {
              empty->rotation().prepare(savedChoice(RecoveryKey::generate()), keyed.keys);
            }),
            ErrorKind::accountMismatch);
}

}  // namespace
}  // namespace kivo::test
