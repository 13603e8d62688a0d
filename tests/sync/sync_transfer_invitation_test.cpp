#include "sync/sync_transfer_invitation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crypto/curve25519.h"
#include "sync/account_key_error.h"
#include "sync/sync_keys_test_support.h"
#include "syncwire/sync_wire.h"

using namespace kivo;
using test::kindOf;

namespace {

using Protocol = SyncProtocolError::Kind;

constexpr std::int64_t kNowMs = 1'800'000'000'000;
const Timestamp kNow = timestampFromMilliseconds(kNowMs) + std::chrono::microseconds(700);
const std::string kOrigin = "http://127.0.0.1:8443";

SyncTransferInvitation invitation() {
  return SyncTransferInvitation{1, "acct-1", "tr-9",
                                SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey()),
                                kNowMs + 300'000};
}

std::string invitationValue(const std::string& json) { return SyncWire::base64URLEncode(json); }

}  // namespace

TEST(SyncTransferInvitation, APairingCodeReadsBackToTheSameInvitationAndCode) {
  const SyncTransferInvitation made = invitation();
  const std::string code = made.pairingCode(kOrigin, kNow);
  const std::string json = R"({"accountId":"acct-1","expiresAt":1800000300000,"publicKey":")" +
                           made.publicKey + R"(","transferId":"tr-9","version":1})";
  EXPECT_EQ(code,
            "morvelin://pair?origin=http://127.0.0.1:8443&invitation=" + invitationValue(json));
  EXPECT_EQ(code.find('=', code.find("&invitation=") + 12), std::string::npos);
  const SyncTransferInvitation parsed = SyncTransferInvitation::parse(code, kOrigin, kNow);
  EXPECT_EQ(parsed, made);
  EXPECT_EQ(parsed.pairingCode(kOrigin, kNow), code);
  EXPECT_EQ(parsed.expirationDate(), timestampFromMilliseconds(kNowMs + 300'000));

  // An origin with characters that separate query items still reads back exactly.
  const std::string odd = "https://127.0.0.1:8443/sync base/?a=1&b=+#";
  const std::string oddCode = made.pairingCode(odd, kNow);
  EXPECT_EQ(SyncTransferInvitation::parse(oddCode, odd, kNow), made);
  EXPECT_EQ(SyncTransferInvitation::parse(oddCode, odd, kNow).pairingCode(odd, kNow), oddCode);
}

TEST(SyncTransferInvitation, ValidityIsCheckedFieldByFieldThenTheWindow) {
  struct Case {
    const char* what;
    std::function<void(SyncTransferInvitation&)> edit;
    std::optional<Protocol> protocol;
    bool expired;
  };
  const std::string key31 = SyncWire::base64URLEncode(std::string(31, 'k'));
  const std::string key33 = SyncWire::base64URLEncode(std::string(33, 'k'));
  const Case cases[] = {
      {"valid", [](auto&) {}, {}, false},
      {"now + 1 ms", [](auto& i) { i.expiresAt = kNowMs + 1; }, {}, false},
      {"now + 600,000 ms", [](auto& i) { i.expiresAt = kNowMs + 600'000; }, {}, false},
      {"now + 600,001 ms", [](auto& i) { i.expiresAt = kNowMs + 600'001; }, {}, true},
      {"now", [](auto& i) { i.expiresAt = kNowMs; }, {}, true},
      {"accountId with a dot", [](auto& i) { i.accountId = "a.b"; }, Protocol::invalidIdentifier,
       false},
      {"empty transferId", [](auto& i) { i.transferId.clear(); }, Protocol::invalidIdentifier,
       false},
      {"version 2", [](auto& i) { i.version = 2; }, Protocol::invalidPayload, false},
      {"key of 31 bytes", [&](auto& i) { i.publicKey = key31; }, Protocol::invalidPayload, false},
      {"key of 33 bytes", [&](auto& i) { i.publicKey = key33; }, Protocol::invalidPayload, false},
      {"key with a trailing =", [](auto& i) { i.publicKey += "="; }, Protocol::invalidEncoding,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncTransferInvitation i = invitation();
    c.edit(i);
    if (c.protocol) {
      EXPECT_EQ(kindOf<SyncProtocolError>([&] { i.validate(kNow); }), c.protocol);
      EXPECT_EQ(kindOf<SyncProtocolError>([&] { i.pairingCode(kOrigin, kNow); }), c.protocol);
    } else if (c.expired) {
      EXPECT_EQ(kindOf<AccountKeyError>([&] { i.validate(kNow); }),
                AccountKeyError::Kind::expiredTransfer);
      // No code is made for an expired invitation.
      EXPECT_EQ(kindOf<AccountKeyError>([&] { i.pairingCode(kOrigin, kNow); }),
                AccountKeyError::Kind::expiredTransfer);
    } else {
      EXPECT_NO_THROW(i.validate(kNow));
      EXPECT_EQ(SyncTransferInvitation::parse(i.pairingCode(kOrigin, kNow), kOrigin, kNow), i);
    }
  }
}

TEST(SyncTransferInvitation, ReadsOnlyCodesOfExactlyItsForm) {
  const SyncTransferInvitation made = invitation();
  const std::string value = made.pairingCode(kOrigin, kNow)
                                .substr(made.pairingCode(kOrigin, kNow).find("&invitation=") + 12);
  const std::string origin = "origin=" + kOrigin;
  const std::string item = "invitation=" + value;
  EXPECT_EQ(SyncTransferInvitation::parse("morvelin://pair?" + item + "&" + origin, kOrigin, kNow),
            made);

  const std::string refused[] = {
      "morvelin://pair?" + origin + "&" + item + "&extra=1",
      "morvelin://pair?" + origin + "&" + origin + "&" + item,
      "morvelin://pair?" + origin,
      "morvelin://pair?" + origin + "/&" + item,  // differs by a trailing "/"
      "morvelin://pair/?" + origin + "&" + item,
      "morvelin://pair:80?" + origin + "&" + item,
      "morvelin://user@pair?" + origin + "&" + item,
      "morvelin://pair?" + origin + "&" + item + "#top",
      "morvelin://pair?" + origin + "&" + item + "#",
      "Morvelin://pair?" + origin + "&" + item,
      "morvelin://Pair?" + origin + "&" + item,
      "morvelin:pair?" + origin + "&" + item,
      "https://pair?" + origin + "&" + item,
      "morvelin://pair?origin&" + item,
      "morvelin://pair?" + origin + "&invitation",
      "morvelin://pair",
      "morvelin://pair?",
      "morvelin://pair?" + origin + "&" + item + " ",
      "morvelin://pair?origin=%zz&" + item,
      "not a code",
      "",
  };
  for (const std::string& code : refused)
    EXPECT_EQ(
        kindOf<SyncProtocolError>([&] { SyncTransferInvitation::parse(code, kOrigin, kNow); }),
        Protocol::invalidPayload)
        << code;
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              SyncTransferInvitation::parse("morvelin://pair?" + origin + "&" + item, kOrigin + "/",
                                            kNow);
            }),
            Protocol::invalidPayload);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              SyncTransferInvitation::parse("morvelin://pair?" + origin + "&" + item + "=", kOrigin,
                                            kNow);
            }),
            Protocol::invalidEncoding);
  EXPECT_EQ(kindOf<AccountKeyError>([&] {
              SyncTransferInvitation::parse(made.pairingCode(kOrigin, kNow), kOrigin,
                                            timestampFromMilliseconds(made.expiresAt));
            }),
            AccountKeyError::Kind::expiredTransfer);
}

TEST(SyncTransferInvitation, TheLengthLimitsComeBeforeEveryOtherCheck) {
  const SyncTransferInvitation made = invitation();
  // An origin long enough that the whole code has exactly 8,192 bytes, then one more.
  const std::size_t base = made.pairingCode("x", kNow).size() - 1;
  const std::string origin8192(8192 - base, 'o');
  const std::string code = made.pairingCode(origin8192, kNow);
  ASSERT_EQ(code.size(), 8192u);
  EXPECT_EQ(SyncTransferInvitation::parse(code, origin8192, kNow), made);
  const std::string origin8193 = origin8192 + "o";
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              SyncTransferInvitation::parse(made.pairingCode(origin8193, kNow), origin8193, kNow);
            }),
            Protocol::invalidPayload);

  // Bytes that are no JSON: the decoder's error at 4,096 bytes, the limit's above.
  auto codeOf = [](const std::string& bytes) {
    return "morvelin://pair?origin=" + kOrigin + "&invitation=" + invitationValue(bytes);
  };
  EXPECT_TRUE(test::errorOf<SyncDecodingError>(
      [&] { SyncTransferInvitation::parse(codeOf(std::string(4096, '[')), kOrigin, kNow); }));
  EXPECT_EQ(kindOf<SyncProtocolError>([&] {
              SyncTransferInvitation::parse(codeOf(std::string(4097, '[')), kOrigin, kNow);
            }),
            Protocol::invalidPayload);
  EXPECT_TRUE(test::errorOf<SyncDecodingError>([&] {
    nlohmann::json json = made.toJSON();
    json.erase("expiresAt");
    SyncTransferInvitation::parse(codeOf(json.dump()), kOrigin, kNow);
  }));
}

TEST(SyncTransferInvitation, APendingRequestNeedsItsFiveMembersAndGivesItsInvitation) {
  const SyncTransferInvitation made = invitation();
  const SyncPendingTransferRequest request =
      SyncPendingTransferRequest::fromInvitation(made, "device-3");
  EXPECT_EQ(request.invitation(), made);
  const nlohmann::json json = request.toJSON();
  EXPECT_EQ(json.at("deviceId"), "device-3");
  EXPECT_EQ(SyncPendingTransferRequest::fromJSON(json), request);
  for (const char* key : {"transferId", "accountId", "publicKey", "expiresAt", "deviceId"}) {
    nlohmann::json missing = json;
    missing.erase(key);
    EXPECT_TRUE(test::errorOf<SyncDecodingError>([&] {
      SyncPendingTransferRequest::fromJSON(missing);
    })) << key;
  }
}
