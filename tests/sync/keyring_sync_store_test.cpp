#include "sync/keyring_sync_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "foundation/base64.h"
#include "sync/account_key_error.h"
#include "sync/recovery_key.h"
#include "sync/sync_keys_test_support.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {
namespace {

using nlohmann::json;
using KeyringKind = SyncKeyringError::Kind;
constexpr std::string_view kNamespace = "mac.production.v1";

std::string token(char fill) { return SyncWire::base64URLEncode(std::string(32, fill)); }

class KeyringSyncStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemorySyncKeyring> keychain = std::make_shared<InMemorySyncKeyring>();
  ManualClock clock;
  KeyringSyncStore store{std::string(kNamespace), keychain, clock};

  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
        .count();
  }
  std::string item() const { return keychain->data(kNamespace).value_or(""); }
  json itemJSON() const { return json::parse(item()); }
  void editItem(const std::function<void(json&)>& edit) {
    json value = itemJSON();
    edit(value);
    keychain->put(kNamespace, value.dump());
  }

  SyncCredentials credentialsFor(const std::string& accountId) {
    return {accountId,  store.identity().id, token('a'),
            token('r'), nowMs() + 900'000,   nowMs() + 2'592'000'000};
  }
  // A signed-in device of a new account: its keys, envelope and recovery words.
  struct Account {
    AccountKeys keys;
    AccountKeyEnvelope envelope;
    std::string words;
  };
  Account signedIn(const std::string& accountId = "account-1") {
    store.saveCredentials(credentialsFor(accountId));
    AccountKeys keys = AccountKeys::generate(accountId);
    const RecoveryKey recovery = RecoveryKey::generate();
    return {keys, keys.makeEnvelope(recovery), recovery.words()};
  }
  std::string sixWords() {
    const std::vector<std::string> list = RecoveryKey::wordList();
    return list[0] + " " + list[1] + " " + list[2] + " " + list[3] + " " + list[4] + " " + list[5];
  }
};

TEST_F(KeyringSyncStoreTest, FirstUseMakesOneIdentityInTheItemsJSONForm) {
  const SyncDeviceIdentity first = store.identity();
  const json value = itemJSON();
  EXPECT_EQ(value["version"], 1);
  EXPECT_EQ(value["deviceID"], first.id);
  EXPECT_TRUE(std::regex_match(
      first.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  for (const char* key : {"signingKey", "transferKey", "wrappingKey"}) {
    const std::string text = value[key];
    EXPECT_EQ(text.size(), 44u) << key;
    EXPECT_EQ(base64Decode(text)->size(), 32u) << key;
  }
  EXPECT_EQ(base64Decode(value["transferKey"].get<std::string>()),
            std::string(first.transferKey.rawRepresentation()));
  EXPECT_FALSE(value.contains("credentials") || value.contains("account") ||
               value.contains("rotation"));

  const SyncDeviceIdentity again = store.identity();
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.signingKey.publicKey(), first.signingKey.publicKey());
  EXPECT_EQ(keychain->writes(), 1);
}

TEST_F(KeyringSyncStoreTest, AnItemAddedMeanwhileByAnotherWriterWins) {
  InMemorySyncKeyring other;
  KeyringSyncStore elsewhere(std::string(kNamespace),
                             std::shared_ptr<SyncKeyring>(&other, [](SyncKeyring*) {}));
  const std::string theirs = elsewhere.identity().id;
  keychain->beforeNextAdd([&] { keychain->put(kNamespace, *other.data(kNamespace)); });
  EXPECT_EQ(store.identity().id, theirs);
  EXPECT_EQ(item(), *other.data(kNamespace));
}

TEST_F(KeyringSyncStoreTest, WithoutAnItemReadsGiveNothingAndWritesRefuseOrDoNothing) {
  EXPECT_FALSE(store.credentials());
  EXPECT_FALSE(store.account());
  EXPECT_FALSE(store.pendingTransfer());
  EXPECT_FALSE(store.rotation());
  store.discardPendingTransfer();
  store.clearRotation();
  store.clearAccount();
  const AccountKeys keys = AccountKeys::generate("account-1");
  const AccountKeyEnvelope envelope = keys.makeEnvelope(RecoveryKey::generate());
  const std::vector<std::pair<const char*, std::function<void()>>> invalid = {
      {"saveCredentials", [&] { store.saveCredentials(SyncCredentials{}); }},
      {"completePendingTransfer", [&] { store.completePendingTransfer(); }},
      {"clearPendingRecoveryWords", [&] { store.clearPendingRecoveryWords(); }},
      {"saveRotation",
       [&] {
         store.saveRotation({envelope, envelope, 1, "", false});
       }},
      {"confirmRotation", [&] { store.confirmRotation(); }},
      {"adoptEnvelope", [&] { store.adoptEnvelope(envelope); }},
  };
  for (const auto& [name, call] : invalid)
    EXPECT_EQ(kindOf<SyncKeyringError>(call), KeyringKind::invalidState) << name;
  const std::vector<std::pair<const char*, std::function<void()>>> mismatch = {
      {"saveAccount", [&] { store.saveAccount(keys, envelope, std::nullopt); }},
      {"savePendingAccount",
       [&] {
         store.savePendingAccount(keys, envelope, "transfer-1", sixWords(), nowMs() + 60'000);
       }},
  };
  for (const auto& [name, call] : mismatch)
    EXPECT_EQ(kindOf<SyncKeyringError>(call), KeyringKind::accountMismatch) << name;
  EXPECT_FALSE(keychain->data(kNamespace));
  EXPECT_EQ(keychain->writes(), 0);
}

TEST_F(KeyringSyncStoreTest, ADamagedItemIsInvalidAndStaysAsItWas) {
  store.identity();
  const json good = itemJSON();
  struct Case {
    const char* name;
    std::function<std::string()> data;
  };
  const std::vector<Case> cases = {
      {"version 2",
       [&] {
         json v = good;
         v["version"] = 2;
         return v.dump();
       }},
      {"wrapping key of 31 bytes",
       [&] {
         json v = good;
         v["wrappingKey"] = base64Encode(std::string(31, 'k'));
         return v.dump();
       }},
      {"signing key as base64url",
       [&] {
         json v = good;
         v["signingKey"] = SyncWire::base64URLEncode(std::string(32, '\xfb'));
         return v.dump();
       }},
      {"no transfer key",
       [&] {
         json v = good;
         v.erase("transferKey");
         return v.dump();
       }},
      {"not JSON", [] { return std::string("{\"version\":1"); }},
      {"65,537 bytes",
       [&] {
         std::string text = good.dump();
         return text + std::string(KeyringSyncStore::kMaxItemBytes + 1 - text.size(), ' ');
       }},
  };
  for (const Case& c : cases) {
    const std::string data = c.data();
    keychain->put(kNamespace, data);
    EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.identity(); }), KeyringKind::invalidState)
        << c.name;
    EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.credentials(); }), KeyringKind::invalidState)
        << c.name;
    EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.clearAccount(); }), KeyringKind::invalidState)
        << c.name;
    EXPECT_EQ(item(), data) << c.name;
  }
  // Exactly the limit is read; unknown keys are passed over.
  json extra = good;
  extra["later"] = "ignored";
  std::string text = extra.dump();
  keychain->put(kNamespace, text + std::string(KeyringSyncStore::kMaxItemBytes - text.size(), ' '));
  EXPECT_EQ(store.identity().id, good["deviceID"]);
  // A device id that breaks the identifier rule raises that rule's error.
  json dotted = good;
  dotted["deviceID"] = "device.1";
  keychain->put(kNamespace, dotted.dump());
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { store.identity(); }),
            SyncProtocolError::Kind::invalidIdentifier);
}

TEST_F(KeyringSyncStoreTest, KeychainStatusesBecomeTheirSentences) {
  store.identity();
  struct Case {
    std::int32_t status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {-50,
       "Sync credentials could not be read from the keyring. Unlock the keyring when the system "
       "asks for its password, then try again."},
      {19,
       "Sync credentials could not be read from the keyring. Unlock the keyring when the system "
       "asks for its password, then try again."},
      {-25308,
       "Sync credentials are unavailable while keyring access is locked or interaction is not "
       "allowed. Unlock this device and try again (-25308)."},
  };
  for (const Case& c : cases) {
    keychain->failWith(c.status);
    const auto error = errorOf<SyncKeyringError>([&] { store.credentials(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KeyringKind::status);
    EXPECT_EQ(error->code(), c.status);
    EXPECT_STREQ(error->what(), c.text);
    const auto update = errorOf<SyncKeyringError>([&] { store.clearAccount(); });
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code(), c.status);
  }
  EXPECT_STREQ(SyncKeyringError::invalidState().what(),
               "The saved sync identity is invalid. Reconnect this device using your passkey and "
               "recovery key.");
  EXPECT_STREQ(SyncKeyringError::accountMismatch().what(),
               "The saved device belongs to a different sync account.");
}

TEST_F(KeyringSyncStoreTest, CredentialsAreCheckedBeforeTheyReplaceTheStoredOnes) {
  const SyncCredentials good = credentialsFor("account-1");
  struct Case {
    const char* name;
    std::function<void(SyncCredentials&)> edit;
    KeyringKind kind;
  };
  const std::vector<Case> cases = {
      {"another device", [](SyncCredentials& c) { c.deviceId = "other-device"; },
       KeyringKind::invalidState},
      {"access token of 31 bytes",
       [](SyncCredentials& c) { c.accessToken = SyncWire::base64URLEncode(std::string(31, 'a')); },
       KeyringKind::invalidState},
      {"access expiry 0", [](SyncCredentials& c) { c.accessExpiresAt = 0; },
       KeyringKind::invalidState},
      {"access expiry at the refresh expiry",
       [](SyncCredentials& c) { c.accessExpiresAt = c.refreshExpiresAt; },
       KeyringKind::invalidState},
  };
  const std::string before = item();
  for (const Case& c : cases) {
    SyncCredentials bad = good;
    c.edit(bad);
    EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.saveCredentials(bad); }), c.kind) << c.name;
    EXPECT_EQ(item(), before) << c.name;
  }
  SyncCredentials dotted = good;
  dotted.accountId = "account.1";
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { store.saveCredentials(dotted); }),
            SyncProtocolError::Kind::invalidIdentifier);

  store.saveCredentials(good);
  SyncCredentials renewed = good;
  renewed.accessToken = token('b');
  store.saveCredentials(renewed);
  EXPECT_EQ(store.credentials(), renewed);
  const std::string saved = item();
  EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.saveCredentials(credentialsFor("account-2")); }),
            KeyringKind::accountMismatch);
  EXPECT_EQ(item(), saved);
}

TEST_F(KeyringSyncStoreTest, AnAccountIsKeptWrappedForThisDeviceAndOpensAgain) {
  const Account a = signedIn();
  store.saveAccount(a.keys, a.envelope, a.words);
  const std::optional<StoredSyncAccount> stored = store.account();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->keys, a.keys);
  EXPECT_EQ(stored->envelope, a.envelope);
  EXPECT_EQ(stored->pendingRecoveryWords, a.words);
  const json saved = itemJSON()["account"];
  EXPECT_EQ(saved["wrappedMasterKey"].get<std::string>().size(), 80u);
  EXPECT_EQ(saved["envelope"], a.envelope.toJSON());

  // Words of another recovery key, or keys of another account, are refused and nothing changes.
  const std::string before = item();
  EXPECT_EQ(kindOf<AccountKeyError>(
                [&] { store.saveAccount(a.keys, a.envelope, RecoveryKey::generate().words()); }),
            AccountKeyError::Kind::invalidRecoveryKey);
  const AccountKeys otherVault = AccountKeys::generate("account-1");
  const RecoveryKey recovery = RecoveryKey::generate();
  EXPECT_EQ(kindOf<SyncKeyringError>([&] {
              store.saveAccount(a.keys, otherVault.makeEnvelope(recovery), recovery.words());
            }),
            KeyringKind::invalidState);
  const AccountKeys foreign = AccountKeys::generate("account-2");
  EXPECT_EQ(kindOf<SyncKeyringError>(
                [&] { store.saveAccount(foreign, foreign.makeEnvelope(recovery), std::nullopt); }),
            KeyringKind::accountMismatch);
  EXPECT_EQ(item(), before);

  // Without words the earlier ones are dropped; forgetting them keeps the account.
  store.saveAccount(a.keys, a.envelope, a.words);
  store.clearPendingRecoveryWords();
  EXPECT_FALSE(store.account()->pendingRecoveryWords);
  EXPECT_FALSE(itemJSON()["account"].contains("pendingRecoveryWords"));

  // Credentials of another account make the stored one unreadable.
  editItem([](json& v) { v["credentials"]["accountId"] = "account-2"; });
  EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.account(); }), KeyringKind::accountMismatch);
  editItem([](json& v) { v.erase("credentials"); });
  EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.account(); }), KeyringKind::accountMismatch);
}

TEST_F(KeyringSyncStoreTest, ATransferredAccountStaysPendingUntilCompletedInTime) {
  const Account a = signedIn();
  const std::string words = sixWords();
  const std::int64_t now = nowMs();
  struct Case {
    const char* name;
    std::string words;
    std::int64_t expiresAt;
  };
  const std::vector<std::string> list = RecoveryKey::wordList();
  const std::vector<Case> refused = {
      {"five words", list[0] + " " + list[1] + " " + list[2] + " " + list[3] + " " + list[4],
       now + 60'000},
      {"seven words", words + " " + list[6], now + 60'000},
      {"a word outside the list",
       "zzzz " + list[1] + " " + list[2] + " " + list[3] + " " + list[4] + " " + list[5],
       now + 60'000},
      {"expiring now", words, now},
      {"more than ten minutes ahead", words, now + 600'001},
  };
  const std::string before = item();
  for (const Case& c : refused) {
    EXPECT_EQ(kindOf<SyncKeyringError>([&] {
                store.savePendingAccount(a.keys, a.envelope, "transfer-1", c.words, c.expiresAt);
              }),
              KeyringKind::invalidState)
        << c.name;
    EXPECT_EQ(item(), before) << c.name;
  }

  // Double spaces split into the same six words and are kept as given.
  const std::string spaced =
      list[0] + "  " + list[1] + " " + list[2] + " " + list[3] + " " + list[4] + " " + list[5];
  store.savePendingAccount(a.keys, a.envelope, "transfer-1", spaced, now + 600'000);
  EXPECT_EQ(store.pendingTransfer(), (PendingSyncTransfer{"transfer-1", spaced, now + 600'000}));
  EXPECT_FALSE(store.account());
  // The same transfer may be stored again, another one not.
  store.savePendingAccount(a.keys, a.envelope, "transfer-1", words, now + 300'000);
  EXPECT_EQ(kindOf<SyncKeyringError>([&] {
              store.savePendingAccount(a.keys, a.envelope, "transfer-2", words, now + 300'000);
            }),
            KeyringKind::invalidState);

  // At its expiry the transfer can no longer be completed, and the item stays as it was.
  clock.advance(std::chrono::milliseconds(300'000));
  const std::string pending = item();
  EXPECT_EQ(kindOf<AccountKeyError>([&] { store.completePendingTransfer(); }),
            AccountKeyError::Kind::expiredTransfer);
  EXPECT_EQ(item(), pending);

  // One millisecond earlier it completes and the account shows.
  clock.setWallTime(clock.now() - std::chrono::milliseconds(1));
  store.completePendingTransfer();
  EXPECT_FALSE(store.pendingTransfer());
  ASSERT_TRUE(store.account());
  EXPECT_EQ(store.account()->keys, a.keys);
  EXPECT_EQ(kindOf<SyncKeyringError>([&] {
              store.savePendingAccount(a.keys, a.envelope, "transfer-1", words, nowMs() + 60'000);
            }),
            KeyringKind::invalidState);
  // Discarding leaves a completed account alone, and removes a pending one.
  store.discardPendingTransfer();
  EXPECT_TRUE(store.account());
}

TEST_F(KeyringSyncStoreTest, DiscardingAPendingTransferRemovesItsAccount) {
  const Account a = signedIn();
  store.savePendingAccount(a.keys, a.envelope, "transfer-1", sixWords(), nowMs() + 60'000);
  store.discardPendingTransfer();
  EXPECT_FALSE(itemJSON().contains("account"));
  EXPECT_TRUE(store.credentials());
}

TEST_F(KeyringSyncStoreTest, ARotationIsCheckedConfirmedAndEndedByAdoptingItsEnvelope) {
  const Account a = signedIn();
  store.saveAccount(a.keys, a.envelope, a.words);
  const RecoveryKey next = RecoveryKey::generate();
  const PendingRecoveryRotation rotation{a.envelope, a.keys.makeEnvelope(next), 1, next.words(),
                                         false};
  struct Case {
    const char* name;
    std::function<void(PendingRecoveryRotation&)> edit;
  };
  const AccountKeys other = AccountKeys::generate("account-1");
  const std::vector<Case> refused = {
      {"parent revision 0", [](PendingRecoveryRotation& r) { r.parentRevision = 0; }},
      {"already confirmed", [](PendingRecoveryRotation& r) { r.confirmed = true; }},
      {"another previous envelope",
       [&](PendingRecoveryRotation& r) { r.previousEnvelope = a.keys.makeEnvelope(next); }},
      {"words of another key",
       [](PendingRecoveryRotation& r) { r.words = RecoveryKey::generate().words(); }},
  };
  const std::string before = item();
  for (const Case& c : refused) {
    PendingRecoveryRotation bad = rotation;
    c.edit(bad);
    EXPECT_TRUE(errorOf<Error>([&] { store.saveRotation(bad); })) << c.name;
    EXPECT_EQ(item(), before) << c.name;
  }
  PendingRecoveryRotation foreignKeys = rotation;
  foreignKeys.envelope = other.makeEnvelope(next);
  EXPECT_EQ(kindOf<AccountKeyError>([&] { store.saveRotation(foreignKeys); }),
            AccountKeyError::Kind::invalidEnvelope);

  store.saveRotation(rotation);
  EXPECT_EQ(store.rotation(), rotation);
  EXPECT_EQ(kindOf<SyncKeyringError>([&] { store.saveRotation(rotation); }),
            KeyringKind::invalidState);
  EXPECT_TRUE(store.confirmRotation().confirmed);
  EXPECT_TRUE(store.rotation()->confirmed);

  // The stored envelope again: the words stay, the master key is wrapped under a new nonce.
  const std::string wrapped = itemJSON()["account"]["wrappedMasterKey"];
  store.adoptEnvelope(a.envelope);
  EXPECT_NE(itemJSON()["account"]["wrappedMasterKey"], wrapped);
  EXPECT_EQ(store.account()->pendingRecoveryWords, a.words);
  EXPECT_TRUE(store.rotation());
  // The rotation's envelope: the old words go, and so does the rotation.
  store.adoptEnvelope(rotation.envelope);
  EXPECT_EQ(store.account()->envelope, rotation.envelope);
  EXPECT_FALSE(store.account()->pendingRecoveryWords);
  EXPECT_FALSE(store.rotation());
  EXPECT_EQ(kindOf<AccountKeyError>([&] { store.adoptEnvelope(other.makeEnvelope(next)); }),
            AccountKeyError::Kind::invalidEnvelope);
}

// The kept envelope is the newest this device verified, and stays so across launches: an older
// one of the same keys, genuinely signed, is not taken in its place.
TEST_F(KeyringSyncStoreTest, AnEnvelopeOlderThanTheKeptOneIsNotTaken) {
  const Account a = signedIn();
  store.saveAccount(a.keys, a.envelope, a.words);
  const RecoveryKey first = RecoveryKey::fromWords(a.words);
  const RecoveryKey next = RecoveryKey::generate();
  const AccountKeyEnvelope third = a.keys.makeEnvelope(next, 2);
  store.adoptEnvelope(third);
  AccountKeyEnvelope unbound = a.envelope;
  unbound.parentRevision.reset();
  unbound.recoveryLocatorDigest.reset();
  unbound.signature.reset();
  unbound.signature = a.keys.signProof(SyncAccountProof::envelopeText(unbound.toJSON()));

  const std::string before = item();
  KeyringSyncStore relaunched{std::string(kNamespace), keychain, clock};
  for (KeyringSyncStore* adopting : {&store, &relaunched}) {
    for (const auto& [name, older] :
         {std::pair{"the first envelope again", a.envelope},
          {"signed for the revision before", a.keys.makeEnvelope(first, 1)},
          {"signed before envelopes were bound", unbound}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(kindOf<AccountKeyError>([&] { adopting->adoptEnvelope(older); }),
                AccountKeyError::Kind::staleEnvelope);
      EXPECT_EQ(item(), before);
    }
  }
  // The kept revision again, and a later one, are taken.
  store.adoptEnvelope(third);
  const AccountKeyEnvelope fourth = a.keys.makeEnvelope(next, 3);
  store.adoptEnvelope(fourth);
  EXPECT_EQ(relaunched.account()->envelope, fourth);
  // So is this device's own first envelope for a service that holds none.
  const AccountKeyEnvelope anew = a.keys.signEnvelope(fourth, 0);
  relaunched.adoptOwnEnvelope(anew);
  EXPECT_EQ(store.account()->envelope, anew);
}

TEST_F(KeyringSyncStoreTest, SigningOutKeepsTheDevice) {
  const std::string id = store.identity().id;
  const json identityOnly = itemJSON();
  const Account a = signedIn();
  store.saveAccount(a.keys, a.envelope, a.words);
  store.clearAccount();
  EXPECT_EQ(itemJSON(), identityOnly);
  EXPECT_EQ(store.identity().id, id);
}

}  // namespace
}  // namespace kivo::test
