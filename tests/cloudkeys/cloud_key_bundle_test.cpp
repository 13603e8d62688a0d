// The key bundle: its canary, the three checks that tie keys to it, its record codec, the
// revision rule and the errors' sentences.
#include "cloudkeys/cloud_key_bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "clouddb/cloud_record_codec.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudkeys/cloud_keys_fixture.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {
namespace {

using ErrorKind = CloudKeyError::Kind;

struct Account {
  AccountKeys keys = AccountKeys::generate("acct-1");
  RecoveryKey recovery = RecoveryKey::generate();
  AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);

  CloudKeyBundle bundle(CloudRecoveryState state = CloudRecoveryState::saved,
                        std::int64_t rev = 3) const {
    return CloudKeyBundle::make(keys, rev, envelope, state);
  }
};

TEST(CloudKeyCanary, OnlyASavedChoiceChecksAsSavedAndEveryOtherAsSkipped) {
  const Account account;
  const std::vector<std::pair<CloudRecoveryState, CloudRecoveryState>> cases = {
      {CloudRecoveryState::saved, CloudRecoveryState::saved},
      {CloudRecoveryState::pending, CloudRecoveryState::acknowledgedSkip},
      {CloudRecoveryState::none, CloudRecoveryState::acknowledgedSkip},
      {CloudRecoveryState::acknowledgedSkip, CloudRecoveryState::acknowledgedSkip},
  };
  for (const auto& [sealed, checked] : cases)
    EXPECT_EQ(CloudKeyCanary::check(account.bundle(sealed), account.keys.vaultKey), checked)
        << cloudRecoveryStateText(sealed);
}

TEST(CloudKeyCanary, AnythingChangedAfterSealingOrAWrongKeyFailsAsKeyMismatch) {
  const Account account;
  const Account other;
  const auto flip = [](std::string& text) { text.back() = text.back() == 'A' ? 'B' : 'A'; };
  const std::vector<std::pair<std::string, std::function<void(CloudKeyBundle&)>>> changes = {
      {"rev raised", [](CloudKeyBundle& b) { b.rev += 1; }},
      {"account", [](CloudKeyBundle& b) { b.accountId = "acct-2"; }},
      {"version", [](CloudKeyBundle& b) { b.envelope.version = 2; }},
      {"algorithm", [&](CloudKeyBundle& b) { flip(b.envelope.algorithm); }},
      {"envelope account", [&](CloudKeyBundle& b) { flip(b.envelope.accountId); }},
      {"wrapped master", [&](CloudKeyBundle& b) { flip(b.envelope.wrappedMasterKey); }},
      {"wrapped vault", [&](CloudKeyBundle& b) { flip(b.envelope.wrappedVaultKey); }},
      {"public key", [&](CloudKeyBundle& b) { flip(b.envelope.recoveryPublicKey); }},
      {"27 bytes",
       [](CloudKeyBundle& b) { b.canary = SyncWire::base64URLEncode(std::string(27, 'x')); }},
      {"not base64url", [](CloudKeyBundle& b) { b.canary = "not base64url!"; }},
      {"another account's canary", [&](CloudKeyBundle& b) { b.canary = other.bundle().canary; }},
  };
  for (const auto& [name, change] : changes) {
    CloudKeyBundle bundle = account.bundle();
    change(bundle);
    EXPECT_EQ(keyErrorOf([&] { CloudKeyCanary::check(bundle, account.keys.vaultKey); }),
              ErrorKind::keyMismatch)
        << name;
  }
  EXPECT_EQ(keyErrorOf([&] { CloudKeyCanary::check(account.bundle(), other.keys.vaultKey); }),
            ErrorKind::keyMismatch);
}

TEST(CloudKeyCanary, EverySealIsFreshAndTheAssociatedDataFramesEachField) {
  const Account account;
  const CloudKeyBundle first = account.bundle();
  const CloudKeyBundle second = account.bundle();
  EXPECT_NE(first.canary, second.canary);
  EXPECT_NE(first, second);
  EXPECT_EQ(CloudKeyCanary::check(second, account.keys.vaultKey), CloudRecoveryState::saved);

  AccountKeyEnvelope envelope;
  envelope.accountId = "";
  envelope.wrappedMasterKey = "m";
  envelope.wrappedVaultKey = "vv";
  envelope.recoveryPublicKey = "";
  EXPECT_EQ(CloudKeyCanary::associatedData("ab", 7, envelope),
            std::string(CloudKeyCanary::derivationLabel) +
                "|2:ab|1:7|1:1|31:HKDF-SHA256+AES-256-GCM+Ed25519|0:|1:m|2:vv|0:");
  EXPECT_EQ(CloudKeyCanary::associatedData("ab", -7, envelope).substr(28, 10), "|2:ab|2:-7");
  EXPECT_EQ(CloudKeyCanary::derivationLabel.size(), 28u);
  EXPECT_EQ(CloudKeyCanary::purpose.size(), 26u);
}

TEST(CloudKeyBundle, TheSeedOpensTheBundleAndAnyOtherSeedIsAKeyMismatch) {
  const Account account;
  const CloudKeyBundle bundle = account.bundle(CloudRecoveryState::pending);
  const CloudKeyBundleOpened opened =
      CloudKeyBundle::openWithSeed(bundle, account.keys.masterKey.bytes());
  EXPECT_EQ(opened.keys, account.keys);
  EXPECT_EQ(opened.recovery, CloudRecoveryState::acknowledgedSkip);

  const std::string seed(account.keys.masterKey.bytes());
  for (const std::string& wrong : {seed.substr(0, 31), seed + "x", std::string(32, '\x01')})
    EXPECT_EQ(keyErrorOf([&] { CloudKeyBundle::openWithSeed(bundle, wrong); }),
              ErrorKind::keyMismatch)
        << wrong.size();
}

TEST(CloudKeyBundle, KeysAndRecoveryKeysAreVerifiedAgainstTheBundleAndItsEnvelope) {
  const Account account;
  const Account other;
  EXPECT_EQ(CloudKeyBundle::verifyKeys(account.bundle(), account.keys), CloudRecoveryState::saved);
  EXPECT_EQ(keyErrorOf([&] { CloudKeyBundle::verifyKeys(account.bundle(), other.keys); }),
            ErrorKind::keyMismatch);
  // The same account with another vault key: the master key opens, the vault key differs.
  AccountKeys forged{account.keys.accountID, other.keys.vaultKey, account.keys.masterKey};
  EXPECT_EQ(keyErrorOf([&] { CloudKeyBundle::verifyKeys(account.bundle(), forged); }),
            ErrorKind::keyMismatch);

  EXPECT_NO_THROW(
      CloudKeyBundle::verifyRecoveryKey(account.envelope, account.recovery, account.keys));
  EXPECT_EQ(keyErrorOf([&] {
              CloudKeyBundle::verifyRecoveryKey(account.envelope, other.recovery, account.keys);
            }),
            ErrorKind::keyMismatch);
  EXPECT_EQ(keyErrorOf([&] {
              CloudKeyBundle::verifyRecoveryKey(account.envelope, account.recovery, forged);
            }),
            ErrorKind::keyMismatch);
}

TEST(CloudKeyBundleCodec, ARecordRoundTripsWithItsSystemFields) {
  const Account account;
  const CloudKeyBundle bundle = account.bundle();
  for (const std::optional<std::string>& fields :
       {std::optional<std::string>(), std::optional<std::string>(std::string("sys\0tem", 7))}) {
    const CloudRecord record = CloudKeyBundleCodec::encode(bundle, fields);
    EXPECT_EQ(record.name, "keybundle");
    EXPECT_EQ(record.type, CloudRecordType::keyBundle);
    EXPECT_EQ(record.systemFields, fields);
    EXPECT_EQ(CloudKeyBundleCodec::decode(record), bundle);
  }
  // The payload is sorted-key JSON.
  const std::string payload =
      CloudRecordCodec::decodeKeyBundle(CloudKeyBundleCodec::encode(bundle, {})).envelope;
  EXPECT_EQ(payload.find("{\"canary\":"), 0u) << payload;
  EXPECT_NE(payload.find(",\"format\":1}"), std::string::npos) << payload;
}

TEST(CloudKeyBundleCodec, UnreadableRecordsAreRefusedWithTheirReason) {
  const Account account;
  const CloudKeyBundle bundle = account.bundle();
  const auto withPayload = [&](const nlohmann::json& payload) {
    return CloudRecordCodec::encodeKeyBundle({bundle.accountId, bundle.rev, payload.dump()});
  };
  nlohmann::json good = nlohmann::json::parse(
      CloudRecordCodec::decodeKeyBundle(CloudKeyBundleCodec::encode(bundle, {})).envelope);
  nlohmann::json format2 = good;
  format2["format"] = 2;
  nlohmann::json otherAccount = good;
  otherAccount["envelope"]["accountId"] = "acct-9";
  nlohmann::json noCanary = good;
  noCanary.erase("canary");
  CloudRecord renamed = CloudKeyBundleCodec::encode(bundle, {});
  renamed.name = "keybundle2";
  CloudRecord extra = CloudKeyBundleCodec::encode(bundle, {});
  extra.fields["x"] = CloudValue::integer(1);
  CloudRecord notJSON = CloudRecordCodec::encodeKeyBundle({bundle.accountId, 1, "{not json"});

  const std::vector<std::pair<CloudRecord, std::string>> cases = {
      {withPayload(format2), "payload-format:2"},
      {withPayload(otherAccount), "account-mismatch"},
      {withPayload(noCanary), "payload"},
      {notJSON, "payload"},
      {renamed, "name-mismatch"},
      {extra, "unknown-field:x"},
      {wellFormedEntity(), "record-type"},
  };
  for (const auto& [record, reason] : cases) {
    const auto error = errorOf<CloudKeyError>([&] { CloudKeyBundleCodec::decode(record); });
    ASSERT_TRUE(error) << reason;
    EXPECT_EQ(*error, CloudKeyError::bundleUnreadable(reason));
    EXPECT_STREQ(error->what(),
                 ("The key bundle in the shared folder cannot be read (" + reason + ").").c_str());
  }
}

TEST(CloudKeyBundle, TheRevisionFloorIsTheMarkAndTheLocalRevisionOfTheSameAccount) {
  struct Case {
    std::string bundleAccount;
    std::int64_t rev;
    std::optional<std::string> local;
    std::int64_t localRevision;
    std::optional<std::int64_t> mark;
    std::optional<ErrorKind> expected;
  };
  const std::vector<Case> cases = {
      {"a", 0, std::nullopt, 0, std::nullopt, std::nullopt},
      {"a", -1, std::nullopt, 0, std::nullopt, ErrorKind::bundleRollback},
      {"a", 7, "a", 5, 7, std::nullopt},
      {"a", 6, "a", 5, 7, ErrorKind::bundleRollback},
      {"b", 9, "a", 5, 7, ErrorKind::accountMismatch},
      {"a", 4, "a", 5, std::nullopt, ErrorKind::bundleRollback},
      {"a", 5, "a", 5, std::nullopt, std::nullopt},
      // Without a local account the local revision does not count.
      {"a", 2, std::nullopt, 5, std::nullopt, std::nullopt},
      {"a", 2, std::nullopt, 5, 3, ErrorKind::bundleRollback},
      {"a", 0, std::nullopt, 0, -4, std::nullopt},
  };
  for (const Case& c : cases) {
    CloudKeyBundle bundle;
    bundle.accountId = c.bundleAccount;
    bundle.rev = c.rev;
    std::optional<ErrorKind> got;
    try {
      CloudKeyBundle::checkRevisionMark(bundle, c.local, c.localRevision, c.mark);
    } catch (const CloudKeyError& error) {
      got = error.kind();
    }
    EXPECT_EQ(got, c.expected) << c.bundleAccount << " rev " << c.rev << " local "
                               << c.local.value_or("-") << "/" << c.localRevision;
  }
}

TEST(CloudKeyBundle, ItsJSONFormHasTheFourKeysAllRequired) {
  const Account account;
  const CloudKeyBundle bundle = account.bundle();
  const nlohmann::json json = bundle.toJSON();
  EXPECT_EQ(json.size(), 4u);
  EXPECT_EQ(CloudKeyBundle::fromJSON(json), bundle);
  for (const char* key : {"accountId", "rev", "envelope", "canary"}) {
    nlohmann::json missing = json;
    missing.erase(key);
    EXPECT_THROW(CloudKeyBundle::fromJSON(missing), SyncDecodingError) << key;
  }
}

TEST(CloudKeyError, EachCaseHasItsSentenceAndEqualityLooksAtThePayload) {
  using A = KeyringAvailability;
  const std::vector<std::pair<CloudKeyError, std::string>> cases = {
      {CloudKeyError::keychainUnavailable(A::unavailable(A::Reason::deviceLocked)),
       "The keychain is not available (unavailable(deviceLocked))."},
      {CloudKeyError::bundleUnreadable("missing field"),
       "The key bundle in the shared folder cannot be read (missing field)."},
      {CloudKeyError::bundleUnreadable(""), "The key bundle in the shared folder cannot be read ()."},
      {CloudKeyError::seedNotStored(A::failedReadBack()),
       "The key could not be stored in the keychain (failedReadBack)."},
      {CloudKeyError(ErrorKind::acknowledgementRequired),
       "Skipping the recovery key needs the acknowledgement."},
      {CloudKeyError(ErrorKind::recoveryWordsNotConfirmed),
       "The recovery key words were not confirmed."},
      {CloudKeyError(ErrorKind::invalidRecoveryKey),
       "The recovery key does not open this account."},
      {CloudKeyError(ErrorKind::bundleNotWritten), "The key bundle was not confirmed yet."},
      {CloudKeyError(ErrorKind::noBundle), "There is no key bundle in the shared folder."},
      {CloudKeyError(ErrorKind::keyMismatch),
       "The keys on this device do not match the key bundle in the shared folder."},
      {CloudKeyError(ErrorKind::bundleRollback),
       "The key bundle in the shared folder is older than one this device already checked."},
      {CloudKeyError(ErrorKind::accountMismatch),
       "The key bundle in the shared folder belongs to another account."},
      {CloudKeyError(ErrorKind::seedConflict),
       "The keychain holds a different key for this account."},
      {CloudKeyError(ErrorKind::creationIncomplete), "Key setup has not finished."},
      {CloudKeyError(ErrorKind::alreadyComplete), "This library already has its keys."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);

  EXPECT_EQ(CloudKeyError(ErrorKind::seedConflict), CloudKeyError(ErrorKind::seedConflict));
  EXPECT_NE(CloudKeyError::keychainUnavailable(A::unavailable(A::Reason::deviceLocked)),
            CloudKeyError::keychainUnavailable(A::unavailable(A::Reason::notAllowed)));
  EXPECT_NE(CloudKeyError::bundleUnreadable("a"), CloudKeyError::bundleUnreadable("b"));
}

TEST(CloudRecoveryState, OnlyTheFourRawTextsRead) {
  for (auto state : {CloudRecoveryState::none, CloudRecoveryState::pending,
                     CloudRecoveryState::saved, CloudRecoveryState::acknowledgedSkip})
    EXPECT_EQ(cloudRecoveryState(cloudRecoveryStateText(state)), state);
  for (const char* text : {"Saved", "skipped", "", "saved "})
    EXPECT_EQ(cloudRecoveryState(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kivo::test
