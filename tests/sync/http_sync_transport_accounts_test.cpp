// The account's key bundle, its devices and device transfers against the local sync service:
// the checks before sending (with no request made) and after receiving (scripted answers), and
// whole round trips between two devices of one account.
#include <gtest/gtest.h>

#include <map>

#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "crypto/protocol_labels.h"
#include "foundation/uuid_v7.h"
#include "sync/account_key_error.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_keys_test_support.h"
#include "sync/sync_test_service.h"

namespace kivo::test {
namespace {

using nlohmann::json;
using HTTPKind = SyncHTTPError::Kind;
using ProtocolKind = SyncProtocolError::Kind;
constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991;

std::string key32(char fill) { return SyncWire::base64URLEncode(std::string(32, fill)); }

class AccountEndpointsTest : public ::testing::Test {
 protected:
  struct Peer {
    SyncTestService::Device device;
    std::shared_ptr<MemoryCredentialStore> store;
    std::unique_ptr<HTTPSyncTransport> transport;
  };

  Peer peer(SyncTestService::Device device) {
    Peer p{std::move(device), nullptr, nullptr};
    p.store = std::make_shared<MemoryCredentialStore>(p.device.credentials);
    p.transport = std::make_unique<HTTPSyncTransport>(service.url(), p.device.signingKey, p.store,
                                                      service.clientOptions(), clock);
    return p;
  }

  // Another device of this test's account.
  Peer sibling() {
    const std::string deviceId = newUUIDv7(std::chrono::system_clock::now());
    Ed25519PrivateKey key(SymmetricKey::random());
    const json credentials = service.control(
        "POST", "/test/devices",
        {{"accountId", self.device.accountId},
         {"deviceId", deviceId},
         {"signingKey", SyncWire::base64URLEncode(key.publicKey())},
         {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())}});
    return peer(SyncTestService::Device{self.device.accountId, deviceId, std::move(key),
                                        SyncCredentials::fromJSON(credentials)});
  }

  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
        .count();
  }
  std::size_t requestsSince(std::int64_t seq) {
    return service.requestsSince(seq, self.device).size();
  }
  void answer(std::string_view path, json body) {
    service.script(self.device, path, {{"status", 200}, {"body", std::move(body)}});
  }

  AccountKeys keys() { return AccountKeys::generate(self.device.accountId); }
  // The account's keys, their signed envelope stored on the service at the first call.
  const AccountKeys& held() {
    if (!held_) {
      held_ = keys();
      self.transport->storeKeyBundle(held_->makeEnvelope(RecoveryKey::generate()), 0);
    }
    return *held_;
  }

  SyncTestService service;
  // The service's clock: transfers it starts expire ten minutes after its own now.
  SystemClock& clock = SystemClock::shared();
  Peer self = peer(service.newDevice());
  std::optional<AccountKeys> held_;
};

TEST_F(AccountEndpointsTest, AKeyBundleIsStoredWithItsRevisionAndFetchedBack) {
  HTTPSyncTransport& transport = *self.transport;
  const AccountKeys account = keys();
  const AccountKeyEnvelope envelope = account.makeEnvelope(RecoveryKey::generate());
  EXPECT_EQ(transport.storeKeyBundle(envelope, 0), 1);
  EXPECT_EQ(transport.fetchKeyBundle(), (SyncKeyBundle{envelope, 1}));
  const AccountKeyEnvelope next = account.makeEnvelope(RecoveryKey::generate(), 1);
  EXPECT_EQ(transport.storeKeyBundle(next, 1), 2);
  EXPECT_EQ(transport.fetchKeyBundle().envelope, next);

  // Out-of-range parents and foreign or malformed envelopes send nothing.
  const std::int64_t seq = service.lastRequest();
  for (std::int64_t parent : {kMaxSafe, std::int64_t{-1}})
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { transport.storeKeyBundle(next, parent); }),
              ProtocolKind::invalidRevision)
        << parent;
  const AccountKeys foreign = AccountKeys::generate("another-account");
  EXPECT_EQ(kindOf<SyncHTTPError>([&] {
              transport.storeKeyBundle(foreign.makeEnvelope(RecoveryKey::generate()), 2);
            }),
            HTTPKind::invalidResponse);
  AccountKeyEnvelope shouting = next;
  shouting.algorithm = "hkdf-sha256+aes-256-gcm+ed25519";
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { transport.storeKeyBundle(shouting, 2); }),
            HTTPKind::invalidResponse);
  AccountKeyEnvelope shortVault = next;
  shortVault.wrappedVaultKey = SyncWire::base64URLEncode(std::string(59, 'v'));
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { transport.storeKeyBundle(shortVault, 2); }),
            HTTPKind::invalidResponse);
  AccountKeyEnvelope unreadable = next;
  unreadable.recoveryPublicKey = "not base64url!";
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { transport.storeKeyBundle(unreadable, 2); }),
            ProtocolKind::invalidEncoding);
  EXPECT_EQ(requestsSince(seq), 0u);

  // Answers out of range or for another account are refused; 2^53 - 1 is the last accepted.
  struct Case {
    const char* name;
    json body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"revision 0", {{"envelope", next.toJSON()}, {"revision", 0}}, false},
      {"revision 2^53", {{"envelope", next.toJSON()}, {"revision", kMaxSafe + 1}}, false},
      {"revision 2^53 - 1", {{"envelope", next.toJSON()}, {"revision", kMaxSafe}}, true},
      {"another account",
       {{"envelope", foreign.makeEnvelope(RecoveryKey::generate()).toJSON()}, {"revision", 3}},
       false},
  };
  for (const Case& c : cases) {
    answer("/v1/keys", c.body);
    if (c.accepted)
      EXPECT_EQ(transport.fetchKeyBundle().revision, kMaxSafe) << c.name;
    else
      EXPECT_EQ(kindOf<SyncHTTPError>([&] { transport.fetchKeyBundle(); }),
                HTTPKind::invalidResponse)
          << c.name;
  }
  // A store answered with the parent's own revision.
  answer("/v1/keys", {{"revision", 2}});
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { transport.storeKeyBundle(next, 2); }),
            HTTPKind::invalidResponse);
}

TEST_F(AccountEndpointsTest, DeviceListsAreCheckedWholeBeforeAnyIsReturned) {
  const auto device = [](std::string id) {
    return json{{"id", std::move(id)}, {"encryptedName", "AA"}, {"createdAt", 1}, {"lastSeen", 2}};
  };
  const auto list = [&](std::size_t count) {
    json devices = json::array();
    for (std::size_t i = 0; i < count; ++i)
      devices.push_back(device("device-" + std::to_string(i)));
    return json{{"devices", devices}};
  };
  answer("/v1/devices", list(1000));
  EXPECT_EQ(self.transport->fetchDevices().size(), 1000u);
  answer("/v1/devices", json{{"devices", json::array()}});
  EXPECT_TRUE(self.transport->fetchDevices().empty());

  struct Case {
    const char* name;
    json body;
    std::function<void()> expect;
  };
  HTTPSyncTransport& transport = *self.transport;
  const auto invalidResponse = [&] {
    EXPECT_EQ(kindOf<SyncHTTPError>([&] { transport.fetchDevices(); }), HTTPKind::invalidResponse);
  };
  const auto protocol = [&](ProtocolKind kind) {
    return [&transport, kind] {
      EXPECT_EQ(kindOf<SyncProtocolError>([&] { transport.fetchDevices(); }), kind);
    };
  };
  json repeated = list(3);
  repeated["devices"][2]["id"] = "device-0";
  json revoked = list(1);
  revoked["devices"][0]["revokedAt"] = -1;
  json dotted = list(1);
  dotted["devices"][0]["id"] = "device.1";
  json tooLong = list(1);
  tooLong["devices"][0]["id"] = std::string(129, 'd');
  json emptyName = list(1);
  emptyName["devices"][0]["encryptedName"] = "";
  json padded = list(1);
  padded["devices"][0]["encryptedName"] = "AA==";
  json bigName = list(1);
  bigName["devices"][0]["encryptedName"] = SyncWire::base64URLEncode(std::string(4097, 'n'));
  const std::vector<Case> cases = {
      {"1001 devices", list(1001), invalidResponse},
      {"a repeated id", repeated, invalidResponse},
      {"revokedAt -1", revoked, invalidResponse},
      {"a sealed name of 4097 bytes", bigName, invalidResponse},
      {"an id with a full stop", dotted, protocol(ProtocolKind::invalidIdentifier)},
      {"an id of 129 bytes", tooLong, protocol(ProtocolKind::invalidIdentifier)},
      {"an empty sealed name", emptyName, protocol(ProtocolKind::invalidEncoding)},
      {"a padded sealed name", padded, protocol(ProtocolKind::invalidEncoding)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/v1/devices", c.body);
    c.expect();
  }
}

TEST_F(AccountEndpointsTest, PasskeysAreListedCheckedWholeAndRemovedByTheirIdAlone) {
  const Peer other = sibling();
  const std::string own = service.control("POST", "/test/passkeys",
                                          {{"accountId", self.device.accountId},
                                           {"madeOn", self.device.deviceId},
                                           {"lastUsed", 5},
                                           {"signedIn", {self.device.deviceId}}})["passkeyId"];
  const std::string byCode = service.control("POST", "/test/passkeys",
                                             {{"accountId", self.device.accountId},
                                              {"madeOn", other.device.deviceId},
                                              {"codeDevice", self.device.deviceId}})["passkeyId"];
  SyncPasskeyList listed = self.transport->fetchPasskeys();
  ASSERT_EQ(listed.passkeys.size(), 2u);
  EXPECT_EQ(listed.signedInWith, own);
  // Made in the same millisecond, they may come in either order.
  std::map<std::string, SyncPasskeyInfo> byId;
  for (const SyncPasskeyInfo& passkey : listed.passkeys) byId.emplace(passkey.id, passkey);
  EXPECT_EQ(byId.at(own),
            (SyncPasskeyInfo{own, byId.at(own).createdAt, 5, self.device.deviceId, std::nullopt}));
  EXPECT_EQ(byId.at(byCode), (SyncPasskeyInfo{byCode, byId.at(byCode).createdAt, std::nullopt,
                                              other.device.deviceId, self.device.deviceId}));

  // The one this device signed in with, removed: the list names it no more.
  self.transport->removePasskey(own);
  listed = self.transport->fetchPasskeys();
  EXPECT_EQ(listed.passkeys.size(), 1u);
  EXPECT_EQ(listed.signedInWith, std::nullopt);
  try {
    self.transport->removePasskey(own);
    ADD_FAILURE() << "a removed passkey was removed again";
  } catch (const SyncHTTPError& error) {
    EXPECT_EQ(error.code(), "passkey_not_found");
  }
  // An id that is none is not sent.
  const std::int64_t seq = service.lastRequest();
  for (const std::string& id : {std::string(), std::string("AA=="), std::string("not an id"),
                                SyncWire::base64URLEncode(std::string(1024, 'p'))})
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { self.transport->removePasskey(id); }),
              ProtocolKind::invalidPayload)
        << id;
  EXPECT_EQ(requestsSince(seq), 0u);

  const auto list = [](std::size_t count) {
    json passkeys = json::array();
    for (std::size_t i = 0; i < count; ++i)
      passkeys.push_back(
          {{"id", SyncWire::base64URLEncode("passkey-" + std::to_string(i))}, {"createdAt", 1}});
    return json{{"passkeys", passkeys}};
  };
  answer("/v1/passkeys", list(1000));
  EXPECT_EQ(self.transport->fetchPasskeys().passkeys.size(), 1000u);
  const auto changed = [&](const char* key, json value) {
    json body = list(2);
    body["passkeys"][1][key] = std::move(value);
    return body;
  };
  const std::vector<std::pair<const char*, json>> refused = {
      {"1001 passkeys", list(1001)},
      {"a repeated id", changed("id", list(1)["passkeys"][0]["id"])},
      {"an empty id", changed("id", "")},
      {"a padded id", changed("id", "AA==")},
      {"an id of 1024 bytes", changed("id", SyncWire::base64URLEncode(std::string(1024, 'p')))},
      {"createdAt -1", changed("createdAt", -1)},
      {"lastUsed -1", changed("lastUsed", -1)},
      {"made on a device id with a full stop", changed("madeOn", "device.1")},
      {"made with the code of an empty device id", changed("codeDevice", "")},
      {"no createdAt",
       [&] {
         json body = list(2);
         body["passkeys"][1].erase("createdAt");
         return body;
       }()},
  };
  for (const auto& [name, body] : refused) {
    SCOPED_TRACE(name);
    answer("/v1/passkeys", body);
    EXPECT_EQ(kindOf<SyncHTTPError>([&] { self.transport->fetchPasskeys(); }),
              HTTPKind::invalidResponse);
  }
  answer("/v1/passkeys/remove", {{"ok", false}});
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { self.transport->removePasskey(byCode); }),
            HTTPKind::invalidResponse);
}

TEST_F(AccountEndpointsTest, ADeviceNamesItselfWithANameOnlyTheAccountOpens) {
  HTTPSyncTransport& transport = *self.transport;
  const AccountKeys account = keys();
  const std::string& accountId = self.device.accountId;
  const std::string& deviceId = self.device.deviceId;
  transport.renameDevice("  Work laptop\n", accountId, deviceId, account.vaultKey);
  const std::vector<SyncDeviceInfo> devices = transport.fetchDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, deviceId);
  EXPECT_EQ(devices[0].decryptName(accountId, account.vaultKey), "Work laptop");
  // Sealed for this account and device under this vault key only.
  EXPECT_TRUE(errorOf<CryptoError>([&] { devices[0].decryptName(accountId, keys().vaultKey); }));
  SyncDeviceInfo moved = devices[0];
  moved.id = "another-device";
  EXPECT_TRUE(errorOf<CryptoError>([&] { moved.decryptName(accountId, account.vaultKey); }));
  SyncDeviceInfo unnamed = devices[0];
  unnamed.encryptedName = "AA";
  EXPECT_EQ(unnamed.decryptName(accountId, account.vaultKey), std::nullopt);
  SyncDeviceInfo tooLong = devices[0];
  tooLong.encryptedName = SyncWire::base64URLEncode(
      NoteCipher::seal(std::string(257, 'n'), account.vaultKey,
                       std::string(ProtocolLabels::deviceName) + accountId + ":" + deviceId));
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { tooLong.decryptName(accountId, account.vaultKey); }),
            ProtocolKind::invalidPayload);

  // 256 bytes after trimming go out; names that are too long, empty or for another device
  // send nothing.
  transport.renameDevice(" " + std::string(256, 'n') + " ", accountId, deviceId, account.vaultKey);
  EXPECT_EQ(transport.fetchDevices()[0].decryptName(accountId, account.vaultKey),
            std::string(256, 'n'));
  const std::int64_t seq = service.lastRequest();
  for (const std::string& name : {std::string(257, 'n'), std::string(" \n\t\u2003\n")})
    EXPECT_EQ(kindOf<SyncProtocolError>(
                  [&] { transport.renameDevice(name, accountId, deviceId, account.vaultKey); }),
              ProtocolKind::invalidPayload);
  EXPECT_EQ(kindOf<SyncHTTPError>([&] {
              transport.renameDevice("Mine", accountId, "another-device", account.vaultKey);
            }),
            HTTPKind::invalidResponse);
  EXPECT_EQ(kindOf<SyncProtocolError>(
                [&] { transport.renameDevice("Mine", "account.1", deviceId, account.vaultKey); }),
            ProtocolKind::invalidIdentifier);
  EXPECT_EQ(requestsSince(seq), 0u);
}

TEST_F(AccountEndpointsTest, RevokedDevicesStayListedAndNoAnswerIsTakenForYes) {
  Peer other = sibling();
  self.transport->revokeDevice(other.device.deviceId, held());
  bool seen = false;
  for (const SyncDeviceInfo& device : self.transport->fetchDevices())
    if (device.id == other.device.deviceId) {
      seen = true;
      EXPECT_TRUE(device.revokedAt);
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(kindOf<SyncProtocolError>([&] { self.transport->revokeDevice("", held()); }),
            ProtocolKind::invalidIdentifier);
  const AccountKeys account = keys();
  for (const char* path : {"/v1/devices/name", "/v1/devices/revoke"}) {
    answer(path, {{"ok", false}});
    EXPECT_EQ(kindOf<SyncHTTPError>([&] {
                if (std::string_view(path) == "/v1/devices/name")
                  self.transport->renameDevice("Mine", self.device.accountId, self.device.deviceId,
                                               account.vaultKey);
                else
                  self.transport->revokeDevice(self.device.deviceId, held());
              }),
              HTTPKind::invalidResponse)
        << path;
  }
}

TEST_F(AccountEndpointsTest, TheAccountKeysTravelToANewDeviceThroughTheService) {
  Peer receiver = sibling();
  const AccountKeys account = held();
  const X25519PrivateKey attempt = X25519PrivateKey::generate();

  const SyncTransferInvitation invitation = receiver.transport->startTransfer(attempt.publicKey());
  EXPECT_EQ(invitation.accountId, self.device.accountId);
  EXPECT_EQ(receiver.transport->transferChallenge(invitation), std::nullopt);
  EXPECT_EQ(receiver.transport->receiveTransfer(invitation), std::nullopt);
  // The receiver does not see its own request; the sender does.
  EXPECT_TRUE(receiver.transport->pendingTransfers().empty());
  const std::vector<SyncPendingTransferRequest> pending = self.transport->pendingTransfers();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].invitation(), invitation);

  const AccountKeyEnvelope envelope = account.makeEnvelope(RecoveryKey::generate());
  const auto [package, senderWords] =
      account.makeTransfer(SyncWire::base64URLDecode(invitation.publicKey), invitation.transferId,
                           invitation.expirationDate(), clock.now());
  self.transport->prepareTransfer(package.challenge(), account);
  const std::optional<AccountKeys::TransferChallenge> challenge =
      receiver.transport->transferChallenge(invitation);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(AccountKeys::challengeWords(*challenge, attempt, clock.now()), senderWords);
  self.transport->offerTransfer(package, account);
  const std::optional<AccountKeys::Transfer> received =
      receiver.transport->receiveTransfer(invitation);
  ASSERT_TRUE(received);
  EXPECT_EQ(AccountKeys::openTransfer(*received, attempt, envelope, clock.now()).first, account);
  receiver.transport->acknowledgeTransfer(invitation.transferId);
  EXPECT_TRUE(self.transport->pendingTransfers().empty());
}

TEST_F(AccountEndpointsTest, PendingRequestsAreCheckedAsAWholeAndExpiredOnesDropped) {
  const std::int64_t now = nowMs();
  const auto entry = [&](std::string id, std::int64_t expiresAt) {
    return json{{"transferId", std::move(id)},
                {"accountId", self.device.accountId},
                {"publicKey", key32('p')},
                {"expiresAt", expiresAt},
                {"deviceId", "other-device"}};
  };
  const auto list = [&](std::size_t count) {
    json transfers = json::array();
    for (std::size_t i = 0; i < count; ++i)
      transfers.push_back(entry("transfer-" + std::to_string(i), now + 60'000));
    return json{{"transfers", transfers}};
  };
  answer("/v1/transfers/pending", list(20));
  EXPECT_EQ(self.transport->pendingTransfers().size(), 20u);
  json mixed = list(2);
  mixed["transfers"][0]["expiresAt"] = now;
  answer("/v1/transfers/pending", mixed);
  const auto open = self.transport->pendingTransfers();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].transferId, "transfer-1");

  json own = list(2);
  own["transfers"][1]["deviceId"] = self.device.deviceId;
  json repeated = list(2);
  repeated["transfers"][1]["transferId"] = "transfer-0";
  json foreign = list(1);
  foreign["transfers"][0]["accountId"] = "another-account";
  json zero = list(1);
  zero["transfers"][0]["expiresAt"] = 0;
  json far = list(1);
  far["transfers"][0]["expiresAt"] = now + 660'000;
  json shortKey = list(1);
  shortKey["transfers"][0]["publicKey"] = SyncWire::base64URLEncode(std::string(31, 'p'));
  const std::vector<std::pair<const char*, json>> refused = {{"21 entries", list(21)},
                                                             {"this device's own", own},
                                                             {"a repeated transfer", repeated},
                                                             {"another account", foreign},
                                                             {"expiry 0", zero},
                                                             {"expiry beyond ten minutes", far},
                                                             {"a key of 31 bytes", shortKey}};
  for (const auto& [name, body] : refused) {
    answer("/v1/transfers/pending", body);
    EXPECT_EQ(kindOf<SyncHTTPError>([&] { self.transport->pendingTransfers(); }),
              HTTPKind::invalidResponse)
        << name;
  }
}

TEST_F(AccountEndpointsTest, PackagesAndChallengesMustFitTheTransfer) {
  Peer receiver = sibling();
  const AccountKeys account = held();
  const X25519PrivateKey attempt = X25519PrivateKey::generate();
  const SyncTransferInvitation invitation = receiver.transport->startTransfer(attempt.publicKey());
  const auto [package, words] =
      account.makeTransfer(SyncWire::base64URLDecode(invitation.publicKey), invitation.transferId,
                           invitation.expirationDate(), clock.now());

  // A wrapped key of 59 or 61 bytes is refused before an offer is sent...
  const std::int64_t seq = service.lastRequest();
  for (std::size_t size : {59u, 61u}) {
    AccountKeys::Transfer bad = package;
    bad.wrappedMasterKey = SyncWire::base64URLEncode(std::string(size, 'w'));
    EXPECT_EQ(kindOf<SyncHTTPError>([&] { self.transport->offerTransfer(bad, account); }),
              HTTPKind::invalidResponse)
        << size;
    // ...and after a package is received.
    service.script(receiver.device, "/v1/transfers/receive",
                   {{"status", 200}, {"body", {{"package", bad.toJSON()}}}});
    EXPECT_EQ(kindOf<SyncHTTPError>([&] { receiver.transport->receiveTransfer(invitation); }),
              HTTPKind::invalidResponse)
        << size;
  }
  AccountKeys::TransferChallenge foreignChallenge = package.challenge();
  foreignChallenge.accountId = "another-account";
  EXPECT_EQ(
      kindOf<SyncHTTPError>([&] { self.transport->prepareTransfer(foreignChallenge, account); }),
      HTTPKind::invalidResponse);
  for (const std::string& id : {std::string(), std::string(129, 't')})
    EXPECT_EQ(kindOf<SyncProtocolError>([&] { self.transport->acknowledgeTransfer(id); }),
              ProtocolKind::invalidIdentifier);
  EXPECT_EQ(requestsSince(seq), 0u);

  // A challenge must expire with the invitation; a package may expire earlier, never later.
  AccountKeys::TransferChallenge early = package.challenge();
  early.expiresAt -= 1;
  service.script(receiver.device, "/v1/transfers/challenge",
                 {{"status", 200}, {"body", {{"challenge", early.toJSON()}}}});
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { receiver.transport->transferChallenge(invitation); }),
            HTTPKind::invalidResponse);
  AccountKeys::Transfer earlier = package;
  earlier.expiresAt -= 1;
  service.script(receiver.device, "/v1/transfers/receive",
                 {{"status", 200}, {"body", {{"package", earlier.toJSON()}}}});
  EXPECT_EQ(receiver.transport->receiveTransfer(invitation), earlier);
  AccountKeys::Transfer later = package;
  later.expiresAt += 1;
  service.script(receiver.device, "/v1/transfers/receive",
                 {{"status", 200}, {"body", {{"package", later.toJSON()}}}});
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { receiver.transport->receiveTransfer(invitation); }),
            HTTPKind::invalidResponse);

  // Only "transfer_not_ready" means "not yet".
  service.script(receiver.device, "/v1/transfers/challenge",
                 {{"status", 404}, {"error", "transfer_not_found"}});
  const auto notFound =
      errorOf<SyncHTTPError>([&] { receiver.transport->transferChallenge(invitation); });
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status(), 404);
  EXPECT_EQ(notFound->code(), "transfer_not_found");

  // A start answered with another key than the one sent.
  service.script(self.device, "/v1/transfers/start",
                 {{"status", 200},
                  {"body",
                   {{"transferId", "transfer-x"},
                    {"accountId", self.device.accountId},
                    {"publicKey", key32('q')},
                    {"expiresAt", nowMs() + 60'000}}}});
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { self.transport->startTransfer(attempt.publicKey()); }),
            HTTPKind::invalidResponse);
  for (const char* path : {"/v1/transfers/prepare", "/v1/transfers/offer", "/v1/transfers/ack"})
    answer(path, {{"ok", false}});
  EXPECT_EQ(
      kindOf<SyncHTTPError>([&] { self.transport->prepareTransfer(package.challenge(), account); }),
      HTTPKind::invalidResponse);
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { self.transport->offerTransfer(package, account); }),
            HTTPKind::invalidResponse);
  EXPECT_EQ(kindOf<SyncHTTPError>([&] { self.transport->acknowledgeTransfer("transfer-x"); }),
            HTTPKind::invalidResponse);
}

}  // namespace
}  // namespace kivo::test
