#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "sync/account_key_error.h"
#include "sync/account_keys.h"
#include "sync/sync_keys_test_support.h"
#include "syncwire/sync_wire.h"
#include "test_support/hex_bytes.h"

using namespace kivo;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using test::kindOf;
using test::unhex;

namespace {

using Key = AccountKeyError::Kind;

// Between two milliseconds, so that cutting toward zero and rounding differ.
constexpr std::int64_t kNowMs = 1'800'000'000'000;
const Timestamp kNow = timestampFromMilliseconds(kNowMs) + microseconds(700);

// The RFC 7748 pair: the sender's one-time key and the recipient's transfer key.
const X25519PrivateKey kSender{
    SymmetricKey(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))};
const X25519PrivateKey kRecipient{
    SymmetricKey(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))};

struct Account {
  AccountKeys keys = AccountKeys::generate("acct-1");
  AccountKeyEnvelope envelope = keys.makeEnvelope(RecoveryKey::generate());
};

AccountKeys::Transfer transferExpiringIn(const Account& account, milliseconds ahead) {
  return account.keys.makeTransfer(kRecipient.publicKey(), "tr-9", kNow + ahead, kNow).first;
}

}  // namespace

// A transfer sealed outside this code base from the written-down transcript, key and word
// derivations opens here with the same six words.
TEST(AccountTransfer, OpensATransferSealedOutsideWithItsSixWords) {
  const std::string transcript = AccountKeys::transferTranscript(
      "acct-1", "tr-9", 1'800'000'600'000, kSender.publicKey(), kRecipient.publicKey());
  EXPECT_EQ(transcript,
            "kivo.device-transfer.1:acct-1:tr-9:1800000600000:"
            "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo:"
            "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08");
  EXPECT_EQ(
      AccountKeys::transferTranscript("a", "t", -5, std::string(32, '\0'), std::string(32, '\0')),
      "kivo.device-transfer.1:a:t:-5:" + SyncWire::base64URLEncode(std::string(32, '\0')) + ":" +
          SyncWire::base64URLEncode(std::string(32, '\0')));
  const SymmetricKey key = AccountKeys::transferKey(kSender, kRecipient.publicKey(), transcript);
  EXPECT_EQ(hexDigest(key.bytes()),
            "404b079eb05a713b48ad52b1949ec3b37c48b94fda740bc5c26f9a70a69fffe1");
  EXPECT_EQ(AccountKeys::transferKey(kRecipient, kSender.publicKey(), transcript), key);
  EXPECT_EQ(AccountKeys::verificationWords(key), "bulk era siren decide connect inhale");

  std::string master;
  for (unsigned c = 0x40; c < 0x60; ++c) master.push_back(static_cast<char>(c));
  const AccountKeys keys{"acct-1", SymmetricKey::random(), SymmetricKey(master)};
  const AccountKeys::Transfer transfer{
      1,
      "acct-1",
      "tr-9",
      1'800'000'600'000,
      SyncWire::base64URLEncode(kSender.publicKey()),
      SyncWire::base64URLEncode(kRecipient.publicKey()),
      "pKSkpKSkpKSkpKSkK5I30TBDkcmePhCUK2o67MFbH77nV2LTiHtOEaogUy2_IVa2ZS-rzgrkHtWST8Ld"};
  const auto [opened, words] = AccountKeys::openTransfer(
      transfer, kRecipient, keys.makeEnvelope(RecoveryKey::generate()), kNow);
  EXPECT_EQ(opened, keys);
  EXPECT_EQ(words, "bulk era siren decide connect inhale");
}

TEST(AccountTransfer, BothEndsGetTheKeysAndTheSameSixWords) {
  const Account account;
  const auto [transfer, words] =
      account.keys.makeTransfer(kRecipient.publicKey(), "tr-9", kNow + milliseconds(300'000), kNow);
  EXPECT_EQ(transfer.accountId, "acct-1");
  EXPECT_EQ(transfer.expiresAt, kNowMs + 300'000);
  EXPECT_EQ(transfer.recipientPublicKey, SyncWire::base64URLEncode(kRecipient.publicKey()));
  EXPECT_EQ(transfer.wrappedMasterKey.size(), 80u);

  const auto [keys, openedWords] =
      AccountKeys::openTransfer(transfer, kRecipient, account.envelope, kNow);
  EXPECT_EQ(keys, account.keys);
  EXPECT_EQ(openedWords, words);
  EXPECT_EQ(AccountKeys::challengeWords(transfer.challenge(), kRecipient, kNow), words);

  const std::vector<std::string> list = RecoveryKey::wordList();
  std::istringstream split(words);
  std::vector<std::string> six{std::istream_iterator<std::string>(split), {}};
  EXPECT_EQ(six.size(), 6u);
  for (const std::string& word : six)
    EXPECT_NE(std::find(list.begin(), list.end(), word), list.end()) << word;

  // The challenge and the transfer travel as JSON through the service.
  EXPECT_EQ(AccountKeys::Transfer::fromJSON(transfer.toJSON()), transfer);
  EXPECT_EQ(AccountKeys::TransferChallenge::fromJSON(transfer.challenge().toJSON()),
            transfer.challenge());
  EXPECT_EQ(transfer.challenge().toJSON().size(), 6u);
  EXPECT_TRUE(test::errorOf<SyncDecodingError>([&] {
    nlohmann::json json = transfer.toJSON();
    json.erase("wrappedMasterKey");
    AccountKeys::Transfer::fromJSON(json);
  }));
}

TEST(AccountTransfer, TheSenderAcceptsExpiriesAfterNowUpTo600SecondsAhead) {
  const Account account;
  auto make = [&](Timestamp expiry) {
    account.keys.makeTransfer(kRecipient.publicKey(), "tr-9", expiry, kNow);
  };
  EXPECT_NO_THROW(make(kNow + milliseconds(600'000)));
  EXPECT_NO_THROW(make(kNow + microseconds(1)));
  EXPECT_EQ(kindOf<AccountKeyError>([&] { make(kNow + microseconds(600'000'001)); }),
            Key::expiredTransfer);
  EXPECT_EQ(kindOf<AccountKeyError>([&] { make(kNow + milliseconds(600'001)); }),
            Key::expiredTransfer);
  EXPECT_EQ(kindOf<AccountKeyError>([&] { make(kNow); }), Key::expiredTransfer);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              account.keys.makeTransfer(kRecipient.publicKey(), "tr 9", kNow + milliseconds(1),
                                        kNow);
            }),
            SyncProtocolError::Kind::invalidIdentifier);
}

// now is cut to whole milliseconds toward zero: now < expiresAt <= now + 600,000.
TEST(AccountTransfer, TheRecipientAcceptsOnlyTheValidityWindow) {
  const Account account;
  AccountKeys::Transfer transfer = transferExpiringIn(account, milliseconds(1000));
  struct Case {
    std::int64_t expiresAt;
    bool valid;
  };
  const Case cases[] = {
      {kNowMs + 600'000, true}, {kNowMs + 1, true},     {kNowMs + 600'001, false},
      {kNowMs, false},          {kNowMs - 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresAt - kNowMs);
    transfer.expiresAt = c.expiresAt;
    if (c.valid) {
      EXPECT_NO_THROW(AccountKeys::requireTransferWindow(c.expiresAt, kNow));
      EXPECT_NO_THROW(transfer.challenge().validate(kNow));
      // Inside the window a changed expiry reaches the seal, which binds it.
      EXPECT_EQ(kindOf<CryptoError>([&] {
                  AccountKeys::openTransfer(transfer, kRecipient, account.envelope, kNow);
                }),
                CryptoError::Kind::tampered);
    } else {
      EXPECT_EQ(kindOf<AccountKeyError>([&] { transfer.challenge().validate(kNow); }),
                Key::expiredTransfer);
      EXPECT_EQ(kindOf<AccountKeyError>([&] {
                  AccountKeys::openTransfer(transfer, kRecipient, account.envelope, kNow);
                }),
                Key::expiredTransfer);
    }
  }
  // A transfer expiring exactly 600,000 ms after the recipient's now opens.
  const AccountKeys::Transfer atEdge = transferExpiringIn(account, milliseconds(600'000));
  EXPECT_NO_THROW(AccountKeys::openTransfer(atEdge, kRecipient, account.envelope, kNow));
  EXPECT_EQ(kindOf<AccountKeyError>([&] {
              AccountKeys::openTransfer(atEdge, kRecipient, account.envelope,
                                        kNow - milliseconds(1));
            }),
            Key::expiredTransfer);
}

TEST(AccountTransfer, ATransferForAnotherDevicesKeyIsRefusedAfterTheWindow) {
  const Account account;
  const X25519PrivateKey other = X25519PrivateKey::generate();
  const AccountKeys::Transfer transfer = transferExpiringIn(account, milliseconds(60'000));
  EXPECT_EQ(kindOf<AccountKeyError>(
                [&] { AccountKeys::openTransfer(transfer, other, account.envelope, kNow); }),
            Key::wrongRecipient);
  EXPECT_EQ(kindOf<AccountKeyError>(
                [&] { AccountKeys::challengeWords(transfer.challenge(), other, kNow); }),
            Key::wrongRecipient);
  const Timestamp later = kNow + milliseconds(60'000);
  EXPECT_EQ(kindOf<AccountKeyError>(
                [&] { AccountKeys::openTransfer(transfer, other, account.envelope, later); }),
            Key::expiredTransfer);
  EXPECT_EQ(kindOf<AccountKeyError>(
                [&] { AccountKeys::challengeWords(transfer.challenge(), other, later); }),
            Key::expiredTransfer);
}

// Every field of the challenge but the version is in the transcript: a change gives other
// words, and the master key no longer opens.
TEST(AccountTransfer, AChangedChallengeFieldChangesTheWordsAndFailsTheOpening) {
  const Account account;
  const auto [transfer, words] =
      account.keys.makeTransfer(kRecipient.publicKey(), "tr-9", kNow + milliseconds(1000), kNow);
  const std::string otherKey = SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey());
  const std::function<void(AccountKeys::Transfer&)> edits[] = {
      [](auto& t) { t.expiresAt += 1; },
      [](auto& t) { t.transferId = "tr-8"; },
      [&](auto& t) { t.senderPublicKey = otherKey; },
  };
  for (const auto& edit : edits) {
    AccountKeys::Transfer changed = transfer;
    edit(changed);
    EXPECT_NE(AccountKeys::challengeWords(changed.challenge(), kRecipient, kNow), words);
    EXPECT_EQ(kindOf<CryptoError>(
                  [&] { AccountKeys::openTransfer(changed, kRecipient, account.envelope, kNow); }),
              CryptoError::Kind::tampered);
  }
}

TEST(AccountTransfer, ChallengesAndTransfersOfTheWrongFormAreRefused) {
  const Account account;
  const AccountKeys::Transfer transfer = transferExpiringIn(account, milliseconds(1000));
  const std::string key31 = SyncWire::base64URLEncode(std::string(31, 'k'));
  struct Case {
    const char* what;
    std::function<void(AccountKeys::Transfer&)> edit;
    Key challengeError;
  };
  const Case cases[] = {
      {"version 2", [](auto& t) { t.version = 2; }, Key::invalidEnvelope},
      {"sender key of 31 bytes", [&](auto& t) { t.senderPublicKey = key31; }, Key::invalidEnvelope},
      {"recipient key of 31 bytes", [&](auto& t) { t.recipientPublicKey = key31; },
       Key::invalidEnvelope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccountKeys::Transfer changed = transfer;
    c.edit(changed);
    EXPECT_EQ(kindOf<AccountKeyError>(
                  [&] { AccountKeys::challengeWords(changed.challenge(), kRecipient, kNow); }),
              c.challengeError);
  }
  AccountKeys::Transfer version2 = transfer;
  version2.version = 2;
  EXPECT_EQ(kindOf<AccountKeyError>(
                [&] { AccountKeys::openTransfer(version2, kRecipient, account.envelope, kNow); }),
            Key::invalidEnvelope);
  // The opening decodes the sender's key itself: 31 bytes fail in the key agreement.
  AccountKeys::Transfer shortSender = transfer;
  shortSender.senderPublicKey = key31;
  EXPECT_EQ(kindOf<CryptoError>([&] {
              AccountKeys::openTransfer(shortSender, kRecipient, account.envelope, kNow);
            }),
            CryptoError::Kind::malformed);
  const Account other;
  EXPECT_EQ(kindOf<AccountKeyError>([&] {
              AccountKeys::openTransfer(
                  transfer, kRecipient,
                  AccountKeys{"acct-2", other.keys.vaultKey, other.keys.masterKey}.makeEnvelope(
                      RecoveryKey::generate()),
                  kNow);
            }),
            Key::invalidEnvelope);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              AccountKeys::TransferChallenge c = transfer.challenge();
              c.accountId = "acct.1";
              c.validate(kNow);
            }),
            SyncProtocolError::Kind::invalidIdentifier);
}

TEST(AccountTransfer, AChangedWordListGivesNoWordsAndNoTransfer) {
  const Account account;
  const test::WordListBundle changed([](std::string& bytes) { bytes[5000] ^= 0x01; });
  EXPECT_EQ(kindOf<AccountKeyError>([&] {
              account.keys.makeTransfer(kRecipient.publicKey(), "tr-9", kNow + milliseconds(1000),
                                        kNow, changed.bundle());
            }),
            Key::invalidRecoveryKey);
  const AccountKeys::Transfer transfer = transferExpiringIn(account, milliseconds(1000));
  EXPECT_EQ(kindOf<AccountKeyError>([&] {
              AccountKeys::openTransfer(transfer, kRecipient, account.envelope, kNow,
                                        changed.bundle());
            }),
            Key::invalidRecoveryKey);
  EXPECT_EQ(kindOf<AccountKeyError>([&] {
              AccountKeys::challengeWords(transfer.challenge(), kRecipient, kNow, changed.bundle());
            }),
            Key::invalidRecoveryKey);
}
