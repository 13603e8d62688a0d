// What a computer that signed in without the keys can spend of an account's and of the server's
// budgets, on a database of its own through the server's own request handling: transfers it may
// open, wrong transfer ids, nonces of requests dated ahead, and a revoked device's certificate.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "server/auth/sign_in_routes.h"
#include "server/routes/sync_service.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_schema.h"
#include "server/storage/server_store.h"
#include "server/storage/sign_in_rows.h"
#include "server_test_support.h"
#include "syncwire/sync_service_limits.h"

namespace kivo::test {
namespace {

struct Answer {
  int status = 0;
  std::string error;
};

// One account on a database of its own, its devices made in that database, and the server's
// request handling over it.
class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest()
      : own_("server_limits_test"), connection_((migrate(own_.conninfo), own_.conninfo)),
        account_(newAccount(connection_)), pool_(own_.conninfo, 2),
        service_(pool_, SessionLifetimes{}, clock_) {}

  static void migrate(const std::string& conninfo) {
    PgConnection connection(conninfo);
    ServerSchema::migrate(connection);
  }

  struct Device {
    std::string id;
    SymmetricKey seed = SymmetricKey::random();
    SyncCredentials credentials;
  };

  Device device(const std::string& id, bool certified) {
    Device made;
    made.id = id;
    PgTransaction tx(connection_);
    ServerStore store(tx);
    made.credentials = registerDevice(store, account_, id, made.seed, certified);
    tx.commit();
    return made;
  }

  ServiceAnswer handle(const ServiceRequest& request) { return service_.handle(request); }

  Answer send(const Device& from, const std::string& address, const std::string& method,
              const std::string& target, const nlohmann::json& body = nullptr) {
    const ServiceAnswer answer =
        handle(signedRequest(address, from.credentials.accessToken, from.seed, method, target,
                             body.is_null() ? "" : body.dump()));
    const nlohmann::json parsed = nlohmann::json::parse(answer.body);
    return {answer.status, parsed.contains("error") ? parsed["error"].get<std::string>() : ""};
  }

  Answer start(const Device& from, const std::string& address) {
    return send(from, address, "POST", "/v1/transfers/start",
                {{"publicKey", SyncWire::base64URLEncode(std::string(32, 'k'))}});
  }

  OwnDatabase own_;
  PgConnection connection_;
  std::string account_;
  PgPool pool_;
  SystemClock clock_;
  SyncService service_;
};

::testing::AssertionResult is(const Answer& answer, int status, const std::string& error = "") {
  if (answer.status == status && answer.error == error) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << answer.status << " " << answer.error;
}

// A computer without the keys opens no more than its share of the account's transfers, however
// many devices it signs in from its address; the owner's new computer elsewhere finds room.
TEST_F(LimitsTest, OpenTransfersAreBudgetedPerDeviceAndPerAddress) {
  const std::string stranger = "198.51.100.7";
  const std::size_t perDevice = SyncServiceLimits::maxOpenTransfersPerDevice;
  std::vector<Device> devices;
  for (int i = 0; i < 6; ++i) devices.push_back(device("stranger-" + std::to_string(i), false));
  for (std::size_t i = 0; i < perDevice; ++i) EXPECT_TRUE(is(start(devices[0], stranger), 200));
  EXPECT_TRUE(is(start(devices[0], stranger), 409, "too_many_transfers"));
  // Ten from one address in a transfer's life, the device's refused one not counted.
  for (int d = 1; d < 5; ++d)
    for (std::size_t i = 0; i < perDevice; ++i) EXPECT_TRUE(is(start(devices[d], stranger), 200));
  EXPECT_TRUE(is(start(devices[5], stranger), 429, "rate_limited"));

  const Device newcomer = device("newcomer", false);
  EXPECT_TRUE(is(start(newcomer, "203.0.113.9"), 200));
  const Device owner = device("owner", true);
  const ServiceAnswer pending = handle(signedRequest(
      "203.0.113.10", owner.credentials.accessToken, owner.seed, "GET", "/v1/transfers/pending", ""));
  EXPECT_EQ(nlohmann::json::parse(pending.body)["transfers"].size(), 11U);
}

// Transfer ids that name none of the device's are counted by device and by address, never by
// account: twenty sent from twenty addresses stop that device, not the owner's pairing.
TEST_F(LimitsTest, WrongTransferIdsStopTheirDeviceOrAddressNeverTheAccount) {
  const Device stranger = device("stranger", false);
  const Device newcomer = device("newcomer", false);
  ASSERT_TRUE(is(start(newcomer, "203.0.113.20"), 200));
  const auto guess = [&](const Device& from, const std::string& address) {
    return send(from, address, "POST", "/v1/transfers/challenge",
                {{"transferId", newUUIDv7(std::chrono::system_clock::now())}});
  };
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(is(guess(stranger, "192.0.2." + std::to_string(i + 1)), 404, "transfer_not_found"));
  EXPECT_TRUE(is(guess(stranger, "192.0.2.100"), 429, "rate_limited"));

  // The newcomer's own transfer, not ready yet, from its own address.
  PgTransaction tx(connection_);
  const std::string theirs =
      tx.exec("SELECT id FROM transfer WHERE device_id = 'newcomer'").text(0, 0);
  tx.commit();
  EXPECT_TRUE(is(send(newcomer, "203.0.113.20", "POST", "/v1/transfers/challenge",
                      {{"transferId", theirs}}),
                 404, "transfer_not_ready"));

  // Devices that take turns from one address are one address's budget.
  const Device first = device("stranger-a", false);
  const Device second = device("stranger-b", false);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(is(guess(first, "198.51.100.30"), 404, "transfer_not_found"));
    EXPECT_TRUE(is(guess(second, "198.51.100.30"), 404, "transfer_not_found"));
  }
  EXPECT_TRUE(is(guess(device("stranger-c", false), "198.51.100.30"), 429, "rate_limited"));
}

// A request dated far ahead is refused for its clock and its nonce spent, but the nonce is kept
// no longer than the token it was sent with serves, or the sign-in's flow its code names: the
// server's own sweep forgets it.
TEST_F(LimitsTest, TheNonceOfARequestDatedAheadIsForgottenByTheServersClock) {
  const Device sender = device("sender", true);
  constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 60 * 60 * 1000;
  const auto dated = [&](std::int64_t time) {
    return signedRequest("192.0.2.50", sender.credentials.accessToken, sender.seed, "GET",
                         "/v1/sync/pull?after=0", "", time);
  };
  const auto keptUntil = [&](const ServiceRequest& request) {
    PgTransaction tx(connection_);
    const PgResult r = tx.exec("SELECT time FROM nonce WHERE nonce = $1",
                               {*request.header("X-Morvelin-Nonce")});
    return r.empty() ? std::optional<std::int64_t>() : r.integer(0, 0);
  };
  const ServiceRequest ahead = dated(nowMilliseconds() + kTenYears);
  EXPECT_EQ(handle(ahead).status, 401);
  const ServiceRequest near = dated(nowMilliseconds() + 60'000);
  EXPECT_EQ(handle(near).status, 200);
  // The near one guards its own time; the far one is kept only until its token's end.
  EXPECT_EQ(keptUntil(near), std::stoll(*near.header("X-Morvelin-Time")));
  std::int64_t tokenEnd = 0;
  {
    PgTransaction tx(connection_);
    tokenEnd = tx.exec("SELECT expires_at FROM token WHERE digest = $1",
                       {tokenDigest(sender.credentials.accessToken)})
                   .integer(0, 0);
  }
  ASSERT_TRUE(keptUntil(ahead));
  EXPECT_LE(*keptUntil(ahead), tokenEnd);
  EXPECT_EQ(handle(ahead).status, 409) << "its nonce is spent";
  // The sweep of a server whose clock is past the token's end, and the skew after it.
  {
    PgTransaction tx(connection_);
    ServerStore(tx).sweep(tokenEnd + 1, 0, 0);
    tx.commit();
  }
  EXPECT_FALSE(keptUntil(ahead));

  // A sign-in's exchange dated ahead: its nonce is kept no longer than its flow.
  addSignIn(service_, SignInSettings{"https://127.0.0.1:1", false});
  const SymmetricKey joining = SymmetricKey::random();
  const std::string code = randomToken();
  SignInFlow flow;
  flow.id = randomToken();
  flow.kind = "login";
  flow.accountId = account_;
  flow.device = nlohmann::json{
      {"deviceId", "joining"},
      {"signingKey", SyncWire::base64URLEncode(Ed25519PrivateKey(joining).publicKey())},
      {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())},
      {"encryptedName", "AA"}}.dump();
  flow.expiresAt = nowMilliseconds() + 60'000;
  flow.challenge = randomToken();
  {
    PgTransaction tx(connection_);
    SignInRows flows(tx);
    flows.createFlow(flow);
    flows.setFlowCode(flow.id, tokenDigest(code));
    tx.commit();
  }
  const ServiceRequest exchange =
      signedRequest("192.0.2.51", code, joining, "POST", "/v1/auth/exchange",
                    nlohmann::json{{"code", code}}.dump(), nowMilliseconds() + kTenYears);
  EXPECT_EQ(handle(exchange).status, 401);
  ASSERT_TRUE(keptUntil(exchange));
  EXPECT_LE(*keptUntil(exchange), flow.expiresAt);
}

// A revoked device is not certified, whatever its row still holds (a certificate written by a
// request that raced its revocation, or a database restored from before it).
TEST_F(LimitsTest, ARevokedDeviceIsNotCertified) {
  device("kept", true);
  device("revoked", true);
  PgTransaction tx(connection_);
  ServerStore store(tx);
  store.revokeDevice(account_, "revoked", nowMilliseconds());
  store.certifyDevice(account_, "revoked", R"({"test":"after the revocation"})");
  EXPECT_TRUE(store.device(account_, "kept")->certified);
  EXPECT_FALSE(store.device(account_, "revoked")->certified);
  for (const StoredDevice& listed : store.devices(account_))
    EXPECT_EQ(listed.certified, listed.id == "kept") << listed.id;
}

}  // namespace
}  // namespace kivo::test
