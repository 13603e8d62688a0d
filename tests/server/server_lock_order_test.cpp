// Requests of one device that lock the same rows run side by side on the fixture's database
// without losing a deadlock to each other: a push, a refresh and a sign-in's exchange take the
// device's row, the account's and the device's tokens in the same order.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <thread>

#include "crypto/curve25519.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/uuid_v7.h"
#include "server/auth/sign_in_routes.h"
#include "server/routes/sync_service.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"
#include "server/storage/sign_in_rows.h"
#include "server_test_support.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {
namespace {

ServiceRequest pushOfOneNote(const std::string& bearer, const SymmetricKey& seed) {
  const SyncMutation mutation =
      SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                         newUUIDv7(std::chrono::system_clock::now()), 0, false,
                         SyncWire::base64URLEncode(std::string(6, 's')), std::nullopt, {});
  return signedRequest("192.0.2.9", bearer, seed, "POST", "/v1/sync/push",
                       SyncPushText::bodyOf({mutation}));
}

ServiceRequest refreshOf(const std::string& refreshToken, const SymmetricKey& seed) {
  return signedRequest("192.0.2.9", refreshToken, seed, "POST", "/v1/auth/refresh",
                       nlohmann::ordered_json{{"refreshToken", refreshToken}}.dump());
}

// Each round a sign-in's exchange for the device runs beside `beside`, one of its requests made
// with its latest tokens, which may meet them gone (401) but never a deadlock.
void runBesideExchanges(
    const std::function<ServiceRequest(const SyncCredentials&, const SymmetricKey&)>& beside) {
  const SymmetricKey seed = SymmetricKey::random();
  const std::string deviceId = "dev-locks";
  SyncCredentials credentials = deviceOfNewAccount(deviceId, seed);
  const std::string accountId = credentials.accountId;
  const Ed25519PrivateKey key(seed);
  const nlohmann::ordered_json device = {
      {"deviceId", deviceId},
      {"signingKey", SyncWire::base64URLEncode(key.publicKey())},
      {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())},
      {"encryptedName", "AA"}};
  PgConnection connection(fixtureDatabase());

  PgPool pool(fixtureDatabase(), 4);
  SystemClock clock;
  SyncService service(pool, SessionLifetimes{}, clock);
  addSignIn(service, SignInSettings{"https://127.0.0.1:1", false});
  ScopedLogCapture log;

  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A signed request's check of its token writes the device's last-seen time only once it is
    // old: made old, every request of the round takes the device's row.
    const std::string code = randomToken();
    {
      PgTransaction tx(connection);
      tx.exec("UPDATE device SET last_seen = 0 WHERE account_id = $1 AND id = $2",
              {accountId, deviceId});
      SignInFlow flow;
      flow.id = randomToken();
      flow.kind = "login";
      flow.accountId = accountId;
      flow.device = device.dump();
      flow.expiresAt = nowMilliseconds() + 60'000;
      flow.challenge = randomToken();
      SignInRows flows(tx);
      flows.createFlow(flow);
      // As the passkey's ceremony leaves a flow it passed.
      flows.setFlowCode(flow.id, tokenDigest(code));
      tx.commit();
    }
    const ServiceRequest other = beside(credentials, seed);
    // A fresh address each round: the exchange's per-address limit is not what is tested.
    const ServiceRequest exchange =
        signedRequest("198.51.100." + std::to_string(round + 1), code, seed, "POST",
                      "/v1/auth/exchange", nlohmann::ordered_json{{"code", code}}.dump());
    std::barrier start(2);
    ServiceAnswer answered;
    std::thread runner([&] {
      start.arrive_and_wait();
      answered = service.handle(other);
    });
    start.arrive_and_wait();
    const ServiceAnswer exchanged = service.handle(exchange);
    runner.join();
    ASSERT_EQ(exchanged.status, 200) << exchanged.body;
    // The exchange ends the device's other tokens: a request behind it finds its token gone.
    EXPECT_TRUE(answered.status == 200 || answered.status == 401)
        << answered.status << answered.body;
    credentials = SyncCredentials::fromJSON(nlohmann::json::parse(exchanged.body));
  }
  EXPECT_EQ(log.count(LogLevel::notice, "deadlock"), 0u);
  EXPECT_EQ(log.count(LogLevel::error, "deadlock"), 0u);
}

TEST(ServerLockOrder, PushesAndExchangesOfOneDeviceNeverDeadlock) {
  runBesideExchanges([](const SyncCredentials& credentials, const SymmetricKey& seed) {
    return pushOfOneNote(credentials.accessToken, seed);
  });
}

TEST(ServerLockOrder, RefreshesAndExchangesOfOneDeviceNeverDeadlock) {
  runBesideExchanges([](const SyncCredentials& credentials, const SymmetricKey& seed) {
    return refreshOf(credentials.refreshToken, seed);
  });
}

}  // namespace
}  // namespace kivo::test
