// The seed store's rules over the in-memory keyring of several computers: seeds that are never
// replaced, marks that only rise, the pending item's conflicts and forms, synchronisation and
// availability.
#include <gtest/gtest.h>

#include "cloudkeys/cloud_keys_fixture.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {
namespace {

using StoreKind = CloudKeySeedStoreError::Kind;

template <class F>
std::optional<StoreKind> storeErrorOf(F&& body) {
  return kindOf<CloudKeySeedStoreError>(std::forward<F>(body));
}

PendingKeyCreation pendingRecord() {
  const AccountKeys keys = AccountKeys::generate("ck-pending");
  const RecoveryKey recovery = RecoveryKey::generate();
  PendingKeyCreation record;
  record.accountId = keys.accountID;
  record.seed = std::string(keys.masterKey.bytes());
  record.bundle =
      CloudKeyBundle::make(keys, 1, keys.makeEnvelope(recovery), CloudRecoveryState::saved);
  record.recovery = CloudRecoveryState::saved;
  record.startedAt = PendingKeyCreation::fromSecondsSince2001(819'936'000.123456);
  return record;
}

class InMemorySeedStore : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryCloudKeyring> keychain = std::make_shared<InMemoryCloudKeyring>();
  InMemoryCloudKeySeedStore store{keychain};
};

TEST_F(InMemorySeedStore, ASeedIsStoredOnceAndNeverReplaced) {
  EXPECT_EQ(store.seed("acct"), std::nullopt);
  store.saveSeed("first-seed", "acct");
  store.saveSeed("first-seed", "acct");
  const auto error = errorOf<CloudKeySeedStoreError>([&] { store.saveSeed("other-seed", "acct"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, CloudKeySeedStoreError::seedConflict("acct"));
  EXPECT_STREQ(error->what(), "A different key is already stored for account acct.");
  EXPECT_EQ(store.seed("acct"), "first-seed");
}

TEST_F(InMemorySeedStore, RevisionMarksOnlyRiseAndReadAsSignedDecimalText) {
  store.saveRevisionMark(5, "acct");
  store.saveRevisionMark(3, "acct");
  EXPECT_EQ(store.revisionMark("acct"), 5);
  store.saveRevisionMark(7, "acct");
  EXPECT_EQ(keychain->revisionMarkText(store.deviceId(), "acct"), "7");

  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> texts = {
      {"+12", 12},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"12 ", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt}};
  for (const auto& [text, value] : texts) {
    keychain->setRevisionMarkText(store.deviceId(), "marked", text);
    if (value)
      EXPECT_EQ(store.revisionMark("marked"), value) << text;
    else
      EXPECT_EQ(storeErrorOf([&] { store.revisionMark("marked"); }), StoreKind::corruptItem)
          << text;
  }
}

TEST_F(InMemorySeedStore, RemovingASeedTakesItsMarkAndForgettingOnlyTheMark) {
  store.saveSeed("seed", "acct");
  store.saveRevisionMark(4, "acct");
  store.forget("acct");
  EXPECT_EQ(store.revisionMark("acct"), std::nullopt);
  EXPECT_EQ(store.seed("acct"), "seed");
  store.saveRevisionMark(4, "acct");
  store.removeSeed("acct");
  EXPECT_EQ(store.seed("acct"), std::nullopt);
  EXPECT_EQ(store.revisionMark("acct"), std::nullopt);
  EXPECT_NO_THROW(store.removeSeed("nothing"));
  EXPECT_NO_THROW(store.forget("nothing"));
}

TEST_F(InMemorySeedStore, ThePendingItemIsAddedOnceAndReplacedOnlyFromWhatIsStored) {
  const PendingKeyCreation record = pendingRecord();
  EXPECT_EQ(storeErrorOf([&] { store.updatePendingCreation(record, record); }),
            StoreKind::pendingConflict);
  store.savePendingCreation(record);
  store.savePendingCreation(record);
  EXPECT_EQ(store.pendingCreation(), record);

  PendingKeyCreation other = record;
  other.accountId = "ck-other";
  EXPECT_EQ(storeErrorOf([&] { store.savePendingCreation(other); }), StoreKind::pendingConflict);

  PendingKeyCreation next = record;
  next.bundleCreated = true;
  // Any field of the expected item that differs refuses, the seed included.
  PendingKeyCreation otherSeed = record;
  otherSeed.seed[0] = static_cast<char>(otherSeed.seed[0] ^ 1);
  for (const PendingKeyCreation& expected : {other, otherSeed, next})
    EXPECT_EQ(storeErrorOf([&] { store.updatePendingCreation(expected, next); }),
              StoreKind::pendingConflict);
  EXPECT_EQ(store.pendingCreation(), record);
  store.updatePendingCreation(record, next);
  EXPECT_EQ(store.pendingCreation(), next);
  store.removePendingCreation();
  EXPECT_EQ(store.pendingCreation(), std::nullopt);
  EXPECT_NO_THROW(store.removePendingCreation());
}

TEST_F(InMemorySeedStore, ThePendingItemsJSONAndTextFormsKeepTheSeedOutOfSight) {
  PendingKeyCreation record = pendingRecord();
  const nlohmann::json json = record.toJSON();
  EXPECT_FALSE(json.contains("lostTo"));
  EXPECT_DOUBLE_EQ(json.at("startedAt").get<double>(), 819'936'000.123456);
  EXPECT_EQ(PendingKeyCreation::fromJSON(nlohmann::json::parse(json.dump())), record);
  nlohmann::json withNull = json;
  withNull["lostTo"] = nullptr;
  EXPECT_EQ(PendingKeyCreation::fromJSON(withNull), record);
  for (const char* key :
       {"accountId", "seed", "bundle", "recovery", "startedAt", "bundleCreated"}) {
    nlohmann::json missing = json;
    missing.erase(key);
    EXPECT_THROW(PendingKeyCreation::fromJSON(missing), SyncDecodingError) << key;
  }

  record.lostTo = "ck-winner";
  EXPECT_EQ(record.description(),
            "PendingKeyCreation(accountId: ck-pending, seed: <redacted>, rev: 1, recovery: saved, "
            "bundleCreated: false, lostTo: ck-winner)");

  keychain->setPendingText(store.deviceId(), store.nameSpace(), "{\"accountId\": 1}");
  EXPECT_EQ(storeErrorOf([&] { store.pendingCreation(); }), StoreKind::corruptItem);
}

// The pending item comes back from the keyring, which any program of the user can write: a start
// that no time of this computer can be is a damaged item, not a time read by overflowing.
TEST(PendingKeyCreationJSON, AStartNoTimestampHoldsDoesNotRead) {
  const nlohmann::json json = pendingRecord().toJSON();
  for (const double startedAt : {1e10, -1.1e10, 1e300, -1e300}) {
    nlohmann::json far = json;
    far["startedAt"] = startedAt;
    EXPECT_THROW(PendingKeyCreation::fromJSON(far), SyncDecodingError) << startedAt;
  }
  // From 1970 to 2262 every start reads, to the microsecond.
  for (const double startedAt : {-978'307'200.0, 0.0, 8'000'000'000.5}) {
    nlohmann::json near = json;
    near["startedAt"] = startedAt;
    const PendingKeyCreation read = PendingKeyCreation::fromJSON(near);
    EXPECT_DOUBLE_EQ(PendingKeyCreation::secondsSince2001(read.startedAt), startedAt);
  }
}

TEST_F(InMemorySeedStore, LibrariesOfOneComputerShareSeedsAndMarksButNotPendingItems) {
  InMemoryCloudKeySeedStore second(keychain, "library-2", store.deviceId());
  store.saveSeed("seed", "acct");
  store.saveRevisionMark(3, "acct");
  store.savePendingCreation(pendingRecord());
  EXPECT_EQ(second.seed("acct"), "seed");
  EXPECT_EQ(second.revisionMark("acct"), 3);
  EXPECT_EQ(second.pendingCreation(), std::nullopt);
}

TEST_F(InMemorySeedStore, AnotherComputerSeesASeedOnlyOnceTheKeyringSynchronised) {
  InMemoryCloudKeySeedStore elsewhere(keychain);
  store.saveSeed("seed", "acct");
  store.saveRevisionMark(3, "acct");
  EXPECT_EQ(elsewhere.seed("acct"), std::nullopt);
  keychain->synchronize();
  EXPECT_EQ(elsewhere.seed("acct"), "seed");
  // Marks are this computer's own.
  EXPECT_EQ(elsewhere.revisionMark("acct"), std::nullopt);

  keychain->setSynchronizesAutomatically(true);
  elsewhere.removeSeed("acct");
  EXPECT_EQ(store.seed("acct"), std::nullopt);
}

TEST_F(InMemorySeedStore, AnUnavailableKeyringFailsEveryOperationAndAnswersTheProbe) {
  using A = KeyringAvailability;
  EXPECT_EQ(store.probe(), A::usable());
  keychain->setReadBackFails(store.deviceId(), true);
  EXPECT_EQ(store.probe(), A::failedReadBack());
  const A locked = A::unavailable(A::Reason::deviceLocked);
  keychain->setAvailability(store.deviceId(), locked);
  EXPECT_EQ(store.probe(), locked);
  const std::vector<std::function<void()>> operations = {
      [&] { store.seed("a"); },
      [&] { store.saveSeed("s", "a"); },
      [&] { store.removeSeed("a"); },
      [&] { store.pendingCreation(); },
      [&] { store.savePendingCreation(pendingRecord()); },
      [&] { store.removePendingCreation(); },
      [&] { store.updatePendingCreation(pendingRecord(), pendingRecord()); },
      [&] { store.revisionMark("a"); },
      [&] { store.saveRevisionMark(1, "a"); },
      [&] { store.forget("a"); },
  };
  for (const auto& operation : operations) {
    const auto error = errorOf<CloudKeySeedStoreError>(operation);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CloudKeySeedStoreError::unavailable(locked));
  }
  EXPECT_STREQ(CloudKeySeedStoreError::unavailable(locked).what(),
               "The keychain is not available (unavailable(deviceLocked)).");
}

TEST(CloudKeyConstantTime, EqualBytesOfEqualLengthOnly) {
  EXPECT_TRUE(CloudKeyConstantTime::equal("", ""));
  EXPECT_TRUE(CloudKeyConstantTime::equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(CloudKeyConstantTime::equal("abc", "abcd"));
  EXPECT_FALSE(CloudKeyConstantTime::equal("abcd", "abce"));
}

}  // namespace
}  // namespace kivo::test
