#include "sync/account_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "sync/account_key_error.h"
#include "sync/sync_keys_test_support.h"
#include "syncwire/sync_wire.h"

using namespace kivo;
using test::kindOf;

namespace {

using Key = AccountKeyError::Kind;
using Protocol = SyncProtocolError::Kind;

std::string run(unsigned char from) {
  std::string bytes;
  for (unsigned c = from; c < from + 32u; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// An account whose envelope, device key and transfer below were sealed outside this code base
// from the written-down layouts: the labels, contexts, salts and byte orders are what peers use.
const std::string kAccount = "acct-1";
const RecoveryKey kRecovery{SymmetricKey(run(0x00))};
const AccountKeys kKeys{kAccount, SymmetricKey(run(0x60)), SymmetricKey(run(0x40))};

AccountKeyEnvelope outsideEnvelope() {
  AccountKeyEnvelope e;
  e.accountId = kAccount;
  e.wrappedMasterKey =
      "oaGhoaGhoaGhoaGhWuZKn8OEEG7Xi_HS5Vq50ap6ttyfs6eTpwvBUeCZ_EYDAxC7XVPos3POiO3n4KL_";
  e.wrappedVaultKey =
      "oqKioqKioqKioqKign9QdkYdpyTJTSbKXD9aaOOXM09yVm0hQo3dv7UrdTxsq3K9bmvjiPVwL3jpTG6p";
  e.recoveryPublicKey = "48wCh6nzrSUkuLb-gCed6FgzdY5-QzTr3-zVgAwl7lw";
  return e;
}

// `text` with the character at `at` replaced by another one of the alphabet.
std::string withCharacterChanged(std::string text, std::size_t at) {
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

}  // namespace

TEST(AccountKeys, OpensAnEnvelopeSealedOutsideToTheKeysItWasMadeFrom) {
  EXPECT_EQ(
      hexDigest(AccountKeys::deriveRecoveryKey(kAccount, AccountKeys::kWrappingPurpose, kRecovery)
                    .bytes()),
      "ec791255690150d548284c34d5a2f52e590e83c51a99bd84645460804d945655");
  EXPECT_EQ(
      SyncWire::base64URLEncode(AccountKeys::recoverySigningKey(kAccount, kRecovery).publicKey()),
      outsideEnvelope().recoveryPublicKey);
  const AccountKeys opened = AccountKeys::openEnvelope(outsideEnvelope(), kRecovery);
  EXPECT_EQ(opened, kKeys);
  EXPECT_EQ(opened.masterKeyData(), run(0x40));
  EXPECT_EQ(AccountKeys::openDeviceWrappedMasterKey(
                "o6Ojo6Ojo6Ojo6Ojf3kTjroDPIMYapfN43mGIYSZRGN99uPMCAdYnNfF4sxVzMff0e-WXRWgplL_3GcN",
                "dev-7", SymmetricKey(std::string(32, '\x33')), outsideEnvelope()),
            kKeys);
}

TEST(AccountKeys, AnEnvelopeReadBackThroughJSONOpensWithItsRecoveryKeyOnly) {
  const AccountKeys keys = AccountKeys::generate("account_9-Z");
  EXPECT_NE(keys.masterKey, keys.vaultKey);
  const RecoveryKey recovery = RecoveryKey::generate();
  const AccountKeyEnvelope envelope = keys.makeEnvelope(recovery, 41);

  const nlohmann::json json = parseSyncJSON(makeSyncJSONEncoder().encode(envelope.toJSON()));
  ASSERT_EQ(json.size(), 10u) << json.dump();
  // Bound to the revision it replaces and to its recovery key's locator, as the service keeps
  // the locator's digest.
  EXPECT_EQ(json.at("parentRevision"), 41);
  EXPECT_EQ(json.at("recoveryLocatorDigest"), sha256Hex(AccountKeys::recoveryLocator(recovery)));
  EXPECT_EQ(envelope.revision(), 42);
  EXPECT_EQ(json.at("version"), 1);
  EXPECT_EQ(json.at("algorithm"), "HKDF-SHA256+AES-256-GCM+Ed25519");
  EXPECT_EQ(json.at("accountId"), "account_9-Z");
  EXPECT_EQ(json.at("wrappedMasterKey").get<std::string>().size(), 80u);
  EXPECT_EQ(json.at("wrappedVaultKey").get<std::string>().size(), 80u);
  EXPECT_EQ(json.at("recoveryPublicKey").get<std::string>().size(), 43u);
  EXPECT_EQ(json.at("accountPublicKey").get<std::string>().size(), 43u);
  EXPECT_EQ(json.at("signature").get<std::string>().size(), 86u);
  const AccountKeyEnvelope read = AccountKeyEnvelope::fromJSON(json);
  EXPECT_EQ(read, envelope);
  EXPECT_EQ(AccountKeys::openEnvelope(read, recovery), keys);

  const AccountKeyEnvelope again = keys.makeEnvelope(recovery);
  EXPECT_NE(again.wrappedMasterKey, envelope.wrappedMasterKey);
  EXPECT_NE(again.wrappedVaultKey, envelope.wrappedVaultKey);
  EXPECT_EQ(again.recoveryPublicKey, envelope.recoveryPublicKey);

  EXPECT_EQ(kindOf<AccountKeyError>(
                [&] { AccountKeys::openEnvelope(envelope, RecoveryKey::generate()); }),
            Key::invalidRecoveryKey);
  EXPECT_EQ(kindOf<SyncProtocolError>([] { AccountKeys::generate("a.b"); }),
            Protocol::invalidIdentifier);
}

// Each broken field with the error it gives. The recovery key used is not the envelope's, so a
// case that reached the key check would answer invalidRecoveryKey instead.
TEST(AccountKeys, AnEnvelopeIsCheckedFieldByFieldBeforeAnyKeyIsTried) {
  struct Case {
    const char* what;
    std::function<void(AccountKeyEnvelope&)> edit;
    std::optional<Key> key;
    std::optional<Protocol> protocol;
  };
  const std::string key31 = SyncWire::base64URLEncode(std::string(31, 'k'));
  const std::string key33 = SyncWire::base64URLEncode(std::string(33, 'k'));
  const Case cases[] = {
      {"version 2", [](auto& e) { e.version = 2; }, Key::invalidEnvelope, {}},
      {"algorithm in other case",
       [](auto& e) { e.algorithm = "hkdf-sha256+aes-256-gcm+ed25519"; },
       Key::invalidEnvelope,
       {}},
      {"algorithm one character off",
       [](auto& e) { e.algorithm = "HKDF-SHA256+AES-128-GCM+Ed25519"; },
       Key::invalidEnvelope,
       {}},
      {"accountId with a dot, before the version",
       [](auto& e) {
         e.accountId = "a.b";
         e.version = 2;
       },
       {},
       Protocol::invalidIdentifier},
      {"public key with a trailing =",
       [](auto& e) { e.recoveryPublicKey += "="; },
       {},
       Protocol::invalidEncoding},
      {"public key with +",
       [](auto& e) { e.recoveryPublicKey[5] = '+'; },
       {},
       Protocol::invalidEncoding},
      {"public key of 31 bytes",
       [&](auto& e) { e.recoveryPublicKey = key31; },
       Key::invalidEnvelope,
       {}},
      {"public key of 33 bytes",
       [&](auto& e) { e.recoveryPublicKey = key33; },
       Key::invalidEnvelope,
       {}},
  };
  const RecoveryKey another{SymmetricKey(run(0x01))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccountKeyEnvelope envelope = outsideEnvelope();
    c.edit(envelope);
    auto open = [&] { AccountKeys::openEnvelope(envelope, another); };
    if (c.key) {
      EXPECT_EQ(kindOf<AccountKeyError>(open), c.key);
    }
    if (c.protocol) {
      EXPECT_EQ(kindOf<SyncProtocolError>(open), c.protocol);
    }
    if (c.key) {
      EXPECT_EQ(kindOf<AccountKeyError>([&] { envelope.validate(); }), c.key);
    }
  }
}

TEST(AccountKeys, AlteredOrShortenedWrappedKeysFailAsTheirFaultIs) {
  AccountKeyEnvelope altered = outsideEnvelope();
  altered.wrappedMasterKey = withCharacterChanged(altered.wrappedMasterKey, 40);
  EXPECT_EQ(kindOf<CryptoError>([&] { AccountKeys::openEnvelope(altered, kRecovery); }),
            CryptoError::Kind::tampered);

  AccountKeyEnvelope shortened = outsideEnvelope();
  shortened.wrappedMasterKey.resize(76);
  EXPECT_EQ(SyncWire::base64URLDecode(shortened.wrappedMasterKey).size(), 57u);
  EXPECT_EQ(kindOf<AccountKeyError>([&] { AccountKeys::openEnvelope(shortened, kRecovery); }),
            Key::invalidEnvelope);

  AccountKeyEnvelope vault = outsideEnvelope();
  vault.wrappedVaultKey = withCharacterChanged(vault.wrappedVaultKey, 30);
  EXPECT_EQ(kindOf<CryptoError>([&] { AccountKeys::openEnvelope(vault, kRecovery); }),
            CryptoError::Kind::tampered);
  // A wrong master key shows as the vault key failing to open.
  EXPECT_EQ(kindOf<CryptoError>(
                [&] { AccountKeys::fromMasterKey(SymmetricKey(run(0x41)), outsideEnvelope()); }),
            CryptoError::Kind::tampered);
}

TEST(AccountKeys, OpenWithMasterKeyAcceptsOnlyTheHeldKeysEnvelope) {
  EXPECT_EQ(kKeys.openWithMasterKey(kKeys.signEnvelope(outsideEnvelope(), 0)), kKeys);

  const AccountKeys otherAccount{"acct-2", kKeys.vaultKey, kKeys.masterKey};
  const AccountKeys otherVault{kAccount, SymmetricKey(run(0x61)), kKeys.masterKey};
  AccountKeyEnvelope tampered = outsideEnvelope();
  tampered.wrappedVaultKey = withCharacterChanged(tampered.wrappedVaultKey, 30);
  AccountKeyEnvelope badVersion = outsideEnvelope();
  badVersion.version = 2;
  for (const AccountKeyEnvelope& envelope :
       {otherAccount.makeEnvelope(kRecovery), otherVault.makeEnvelope(kRecovery), tampered,
        badVersion})
    EXPECT_EQ(kindOf<AccountKeyError>([&] { kKeys.openWithMasterKey(envelope); }),
              Key::invalidEnvelope);
}

TEST(AccountKeys, AMasterKeyWrappedForADeviceOpensOnlyForThatDeviceAndKey) {
  const SymmetricKey wrapping = SymmetricKey::random();
  const AccountKeyEnvelope envelope = outsideEnvelope();
  const std::string wrapped = kKeys.wrapMasterKeyForDevice("device-1", wrapping);
  EXPECT_EQ(wrapped.size(), 80u);
  EXPECT_EQ(AccountKeys::openDeviceWrappedMasterKey(wrapped, "device-1", wrapping, envelope),
            kKeys);
  EXPECT_EQ(kindOf<CryptoError>([&] {
              AccountKeys::openDeviceWrappedMasterKey(wrapped, "device-2", wrapping, envelope);
            }),
            CryptoError::Kind::tampered);
  EXPECT_EQ(kindOf<CryptoError>([&] {
              AccountKeys::openDeviceWrappedMasterKey(wrapped, "device-1", SymmetricKey::random(),
                                                      envelope);
            }),
            CryptoError::Kind::tampered);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { kKeys.wrapMasterKeyForDevice("device/1", wrapping); }),
            Protocol::invalidIdentifier);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              AccountKeys::openDeviceWrappedMasterKey(wrapped + "=", "device-1", wrapping,
                                                      envelope);
            }),
            Protocol::invalidEncoding);
}

TEST(AccountKeys, WrappedKeysOpenOnlyUnderTheirKeyAndContext) {
  const SymmetricKey key = SymmetricKey::random();
  const SymmetricKey wrapping = SymmetricKey::random();
  const std::string wrapped = AccountKeys::wrapKey(key, wrapping, "context-a");
  EXPECT_EQ(AccountKeys::unwrapKey(wrapped, wrapping, "context-a"), key);
  EXPECT_NE(AccountKeys::wrapKey(key, wrapping, "context-a"), wrapped);
  EXPECT_EQ(kindOf<CryptoError>([&] { AccountKeys::unwrapKey(wrapped, wrapping, "context-b"); }),
            CryptoError::Kind::tampered);
  // A box of another length, even one that would authenticate, is not a wrapped key.
  const std::string longer = AccountKeys::wrapKey(key, wrapping, "x") + "AAAA";
  EXPECT_EQ(kindOf<AccountKeyError>([&] { AccountKeys::unwrapKey(longer, wrapping, "x"); }),
            Key::invalidEnvelope);
}

TEST(AccountKeys, EnvelopeJSONNeedsEveryKeyWithItsTypeAndIgnoresOthers) {
  nlohmann::json json = outsideEnvelope().toJSON();
  json["note"] = "ignored";
  EXPECT_EQ(AccountKeyEnvelope::fromJSON(json), outsideEnvelope());
  for (const char* key : {"version", "algorithm", "accountId", "wrappedMasterKey",
                          "wrappedVaultKey", "recoveryPublicKey"}) {
    SCOPED_TRACE(key);
    nlohmann::json missing = outsideEnvelope().toJSON();
    missing.erase(key);
    EXPECT_TRUE(test::errorOf<SyncDecodingError>([&] { AccountKeyEnvelope::fromJSON(missing); }));
    nlohmann::json wrongType = outsideEnvelope().toJSON();
    wrongType[key] = std::string(key) == "version" ? nlohmann::json("1") : nlohmann::json(1);
    EXPECT_TRUE(test::errorOf<SyncDecodingError>([&] { AccountKeyEnvelope::fromJSON(wrongType); }));
  }
}

// Who can recover the account is decided by its envelope: a device takes one over its held keys
// only when the account key signed it, so an envelope made, altered or re-signed by anyone
// without that key (the service, or a device that only signed in) is refused. One from before
// envelopes were signed still lets a device join; it is signed once a key holder has it.
// The revision an envelope replaces and its locator's digest are part of what is signed: moved
// to another place, the envelope no longer verifies.
TEST(AccountKeysSignatures, AnEnvelopeIsSignedForItsRevisionAndLocator) {
  const AccountKeyEnvelope genuine = kKeys.makeEnvelope(kRecovery, 4);
  EXPECT_EQ(genuine.recoveryLocatorDigest, AccountKeys::recoveryLocatorDigest(kRecovery));
  EXPECT_EQ(kKeys.openWithMasterKey(genuine), kKeys);
  const std::string otherDigest = AccountKeys::recoveryLocatorDigest(RecoveryKey::generate());
  struct Case {
    const char* name;
    std::function<void(AccountKeyEnvelope&)> edit;
    Key kind;
  };
  const Case cases[] = {
      {"another revision", [](AccountKeyEnvelope& e) { e.parentRevision = 5; },
       Key::unsignedEnvelope},
      {"another locator", [&](AccountKeyEnvelope& e) { e.recoveryLocatorDigest = otherDigest; },
       Key::unsignedEnvelope},
      {"its revision taken off", [](AccountKeyEnvelope& e) { e.parentRevision.reset(); },
       Key::unsignedEnvelope},
      {"its locator taken off", [](AccountKeyEnvelope& e) { e.recoveryLocatorDigest.reset(); },
       Key::unsignedEnvelope},
      {"a revision past 2^53 - 2",
       [](AccountKeyEnvelope& e) { e.parentRevision = SyncWire::maxSafeInteger; },
       Key::invalidEnvelope},
      {"a digest in capitals",
       [&](AccountKeyEnvelope& e) {
         std::string upper = otherDigest;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e.recoveryLocatorDigest = upper;
       },
       Key::invalidEnvelope},
      {"bound but unsigned",
       [](AccountKeyEnvelope& e) {
         e.signature.reset();
         e.accountPublicKey.reset();
       },
       Key::invalidEnvelope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountKeyEnvelope moved = genuine;
    c.edit(moved);
    EXPECT_EQ(kindOf<AccountKeyError>([&] { kKeys.openWithMasterKey(moved); }), c.kind);
  }
  // Signed again for another revision, it keeps its locator; a revision outside the wire's is
  // signed for none.
  for (const std::int64_t outside : {std::int64_t{-1}, SyncWire::maxSafeInteger})
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { kKeys.signEnvelope(genuine, outside); }),
              Protocol::invalidRevision)
        << outside;
  const AccountKeyEnvelope later = kKeys.signEnvelope(genuine, 9);
  EXPECT_EQ(later.revision(), 10);
  EXPECT_EQ(later.recoveryLocatorDigest, genuine.recoveryLocatorDigest);
  EXPECT_EQ(kKeys.openWithMasterKey(later), kKeys);
}

TEST(AccountKeysSignatures, AReplacedEnvelopeIsRefusedByEveryHolderOfTheKeys) {
  const AccountKeyEnvelope genuine = kKeys.makeEnvelope(kRecovery);
  const RecoveryKey theirs = RecoveryKey::generate();
  const AccountKeys stranger = AccountKeys::generate(kAccount);

  AccountKeyEnvelope theirRecovery = genuine;
  theirRecovery.recoveryPublicKey =
      SyncWire::base64URLEncode(AccountKeys::recoverySigningKey(kAccount, theirs).publicKey());
  theirRecovery.wrappedMasterKey = SyncWire::base64URLEncode(std::string(60, 'w'));
  AccountKeyEnvelope resigned = stranger.signEnvelope(theirRecovery, 0);
  resigned.wrappedVaultKey = genuine.wrappedVaultKey;
  resigned.signature = stranger.signProof(SyncAccountProof::envelopeText([&] {
    AccountKeyEnvelope unsignedCopy = resigned;
    unsignedCopy.signature.reset();
    return unsignedCopy.toJSON();
  }()));
  AccountKeyEnvelope stripped = genuine;
  stripped.signature.reset();
  stripped.accountPublicKey.reset();
  stripped.parentRevision.reset();
  stripped.recoveryLocatorDigest.reset();
  AccountKeyEnvelope halfStripped = genuine;
  halfStripped.signature.reset();

  struct Case {
    const char* name;
    AccountKeyEnvelope envelope;
    std::optional<Key> overHeldKeys;  // openWithMasterKey
    std::optional<Key> joining;       // fromMasterKey, as a transfer opens it
  };
  const Case cases[] = {
      {"the genuine envelope", genuine, std::nullopt, std::nullopt},
      {"another recovery key under the genuine signature", theirRecovery, Key::unsignedEnvelope,
       Key::unsignedEnvelope},
      {"signed by another account key", resigned, Key::unsignedEnvelope, Key::unsignedEnvelope},
      {"its signature taken off", stripped, Key::unsignedEnvelope, std::nullopt},
      {"half its signature taken off", halfStripped, Key::invalidEnvelope, Key::invalidEnvelope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.overHeldKeys)
      EXPECT_EQ(kindOf<AccountKeyError>([&] { kKeys.openWithMasterKey(c.envelope); }),
                c.overHeldKeys);
    else
      EXPECT_EQ(kKeys.openWithMasterKey(c.envelope), kKeys);
    if (c.joining)
      EXPECT_EQ(
          kindOf<AccountKeyError>([&] { AccountKeys::fromMasterKey(kKeys.masterKey, c.envelope); }),
          c.joining);
    else
      EXPECT_EQ(AccountKeys::fromMasterKey(kKeys.masterKey, c.envelope), kKeys);
  }
  // The owner's words still open the genuine envelope, and its signature names the key the
  // master key derives.
  EXPECT_EQ(AccountKeys::openEnvelope(genuine, kRecovery), kKeys);
  EXPECT_EQ(genuine.accountPublicKey, SyncAccountProof::publicKey(kAccount, kKeys.masterKey));
  AccountKeyEnvelope resealed = stripped;
  resealed.recoveryLocatorDigest = genuine.recoveryLocatorDigest;
  EXPECT_EQ(kKeys.signEnvelope(resealed, 0), genuine);
}
