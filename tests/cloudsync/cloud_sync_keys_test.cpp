#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloudkeys/cloud_key_error.h"
#include "cloudsync/cloud_sync_fixture.h"
#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "db/statement.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;

class CloudSyncKeysTest : public test::CoordinatorTest {
 protected:
  void goOffline() {
    // Every key bundle read fails as a network without a route would.
    for (int nth = 1; nth <= 8; ++nth)
      cloud_.failCall(InMemoryCloudDatabase::Operation::records, nth,
                      LocalCloudError(LocalCloudError::Kind::retryLater, "offline"));
  }
  std::optional<std::string> cacheText() {
    const auto bytes = test::scalar<Bytes>(db_, "SELECT keyBundleCache FROM ck_state WHERE id=1");
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
};

TEST_F(CloudSyncKeysTest, VerifiedKeysAreCachedAsSortedJSONAndOpenOfflineWithTheKeyringSeed) {
  const AccountKeys keys = bindNewAccount();
  const std::optional<std::string> cached = cacheText();
  ASSERT_TRUE(cached.has_value());
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(*cached);
  std::vector<std::string> names;
  for (const auto& [name, value] : json.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"accountId", "canary", "envelope", "rev"}));
  EXPECT_EQ(json.dump(), *cached) << "no formatting but sorted keys";
  EXPECT_EQ(json["accountId"], keys.accountID);
  EXPECT_EQ(cached->find(std::string(keys.vaultKey.bytes())), std::string::npos);

  goOffline();
  const CloudSyncCoordinator::KeyResolution offline =
      coordinator().resolveKeys(std::nullopt, false);
  ASSERT_TRUE(offline.keys.has_value());
  EXPECT_EQ(*offline.keys, keys);
}

TEST_F(CloudSyncKeysTest, OfflineWithoutAUsableCacheGivesTheOfflineError) {
  bindNewAccount();
  struct Case {
    const char* name;
    const char* cache;  // SQL value of keyBundleCache
  };
  const Case cases[] = {
      {"no cache", "NULL"},
      {"bytes that are no bundle", "CAST('{\"rev\":1}' AS BLOB)"},
      {"another account's bundle",
       "CAST(replace(CAST(keyBundleCache AS TEXT), 'ck-', 'ck-other-') AS BLOB)"}};
  const std::string original = *cacheText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE ck_state SET keyBundleCache=CAST(? AS BLOB) WHERE id=1", original);
    exec((std::string("UPDATE ck_state SET keyBundleCache=") + c.cache + " WHERE id=1").c_str());
    cloud_.failCall(InMemoryCloudDatabase::Operation::records, 1,
                    LocalCloudError(LocalCloudError::Kind::retryLater, "offline"));
    try {
      coordinator().resolveKeys(std::nullopt, false);
      ADD_FAILURE() << "no error";
    } catch (const CloudSyncError& error) {
      EXPECT_EQ(error.kind(), CloudSyncError::Kind::offline);
      EXPECT_EQ(coordinator().stateForError(std::current_exception()).kind(), Kind::offline);
    }
  }
}

// No other device brings the seed into this computer's keyring, so even a library that never
// knew the account asks for the words rather than waiting for good.
TEST_F(CloudSyncKeysTest, ALibraryWithoutTheSeedInThisKeyringAsksForTheRecoveryWords) {
  const AccountKeys keys = bindNewAccount();
  struct Case {
    const char* name;
    bool knowsAccount;
  };
  const Case cases[] = {
      {"a library that knew it, under another keyring", true},
      {"a library that never knew the account", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same library on a computer with another keyring and no cached bundle.
    coordinator_.reset();
    seeds_.removeSeed(keys.accountID);
    exec("UPDATE ck_state SET keyBundleCache=NULL WHERE id=1");
    if (!c.knowsAccount)
      exec("UPDATE ck_state SET accountId=NULL, recoveryState='none', bundleRevision=0 WHERE id=1");
    const CloudSyncCoordinator::KeyResolution resolution =
        coordinator().resolveKeys(std::nullopt, false);
    EXPECT_FALSE(resolution.keys.has_value());
    EXPECT_EQ(resolution.blocked, of(Kind::needsRecoveryKey));
    CloudChangeFlag changed;
    changed.raise();
    try {
      coordinator().verifyKeys(changed);
      ADD_FAILURE() << "no hold";
    } catch (const CloudKeyHold& hold) {
      EXPECT_EQ(hold.state(), of(Kind::needsRecoveryKey)) << "the re-check holds there too";
    }
  }
}

TEST_F(CloudSyncKeysTest, CreationNeedsARecoveryChoiceAndAMissingBundleIsNoError) {
  gateway_->prepare();
  EXPECT_EQ(
      test::kindOf<CloudCoordinatorError>([&] { coordinator().resolveKeys(std::nullopt, true); }),
      CloudCoordinatorError::Kind::recoveryChoiceRequired);
  EXPECT_EQ(coordinator().resolveKeys(std::nullopt, false).blocked,
            CloudSyncState::failed("keyBundleMissing"));
  EXPECT_FALSE(seeds_.pendingCreation().has_value());
}

TEST_F(CloudSyncKeysTest, TheReCheckLowersTheFlagOrHoldsSyncInTheStateOfTheBundle) {
  const AccountKeys keys = bindNewAccount();
  CloudChangeFlag changed;
  changed.raise();
  coordinator().verifyKeys(changed);
  EXPECT_FALSE(changed.raised());

  // This library has seen a later revision than iCloud now holds.
  changed.raise();
  exec("UPDATE ck_state SET bundleRevision=bundleRevision+3 WHERE id=1");
  try {
    coordinator().verifyKeys(changed);
    ADD_FAILURE() << "no hold";
  } catch (const CloudKeyHold& hold) {
    EXPECT_EQ(hold.state(), CloudSyncState::failed("keyRollback"));
    EXPECT_EQ(coordinator().stateForError(std::current_exception()),
              CloudSyncState::failed("keyRollback"));
  }
  EXPECT_TRUE(changed.raised());

  exec("UPDATE ck_state SET bundleRevision=1 WHERE id=1");
  gateway_->deleteRecords({std::string(CloudKeyBundleStore::recordName)});
  EXPECT_THROW(coordinator().verifyKeys(changed), CloudKeyHold);
  try {
    coordinator().verifyKeys(changed);
  } catch (const CloudKeyHold& hold) {
    EXPECT_EQ(hold.state(), CloudSyncState::failed("keyBundleMissing"));
  }
  (void)keys;
}

TEST_F(CloudSyncKeysTest, APendingCreationIsFinishedEvenOnAPlainStart) {
  gateway_->prepare();
  crash_->arm("keys.afterBundle", 0);
  EXPECT_THROW(coordinator().resolveKeys(RecoveryChoice::acknowledgedRisk(), true), CrashInjected);
  ASSERT_TRUE(seeds_.pendingCreation().has_value());

  const CloudSyncCoordinator::KeyResolution resolution =
      coordinator().resolveKeys(std::nullopt, false);
  EXPECT_TRUE(resolution.keys.has_value());
  EXPECT_FALSE(seeds_.pendingCreation().has_value());
  EXPECT_FALSE(coordinator().lostSetupRace());
}

TEST_F(CloudSyncKeysTest, LockedNotesOpenOnlyWithAStoredPassword) {
  EXPECT_EQ(coordinator().openLockedNotes(std::nullopt), nullptr);
  EXPECT_EQ(test::kindOf<NotePrivacyError>([&] { coordinator().openLockedNotes("secret"); }),
            NotePrivacyError::Kind::passwordNotSet);
}

}  // namespace
}  // namespace kivo
