// A token's validity is one rule on both ways a request is let through: the lookup of a token the
// process has not seen, and the recheck of one it let through before, run in the database in
// the request's one round trip.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/clock.h"
#include "foundation/uuid_v7.h"
#include "server/routes/sync_service.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"
#include "server_test_support.h"

namespace kivo::test {
namespace {

TEST(ServerTokenRule, ATokenAtItsExpiryIsRefusedWhetherOrNotTheProcessKnowsIt) {
  const struct {
    const char* name;
    std::int64_t expiresAfterNow;  // ms after the service's clock
    int status;
  } cases[] = {
      {"a millisecond before its expiry", 1, 200},
      {"at its expiry", 0, 401},
      {"a millisecond after it", -1, 401},
  };
  for (const auto& c : cases) {
    for (const bool known : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (known ? ", a token the process knows" : ", a new one"));
      const SymmetricKey seed = SymmetricKey::random();
      const SyncCredentials credentials = deviceOfNewAccount("dev-expiry", seed);
      PgConnection connection(fixtureDatabase());
      // The service's clock stands still at the time the requests are signed at.
      const Timestamp now = Timestamp(std::chrono::milliseconds(nowMilliseconds()));
      ManualClock clock(now);
      PgPool pool(fixtureDatabase(), 1);
      SyncService service(pool, SessionLifetimes{}, clock);
      const auto pull = [&] {
        return service.handle(signedRequest("192.0.2.9", credentials.accessToken, seed, "GET",
                                            "/v1/sync/pull?after=0", ""));
      };
      if (known) {
        ASSERT_EQ(pull().status, 200);
      }
      const std::int64_t nowMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      connection.exec("UPDATE token SET expires_at = $2 WHERE account_id = $1 AND kind = 'access'",
                      {credentials.accountId, nowMs + c.expiresAfterNow});
      const ServiceAnswer answer = pull();
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (c.status == 401) {
        EXPECT_EQ(answer.body, R"({"error":"session_expired"})");
      }
    }
  }
}

}  // namespace
}  // namespace kivo::test
