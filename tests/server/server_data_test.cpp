// The server's data at scale, on the fixture's database: a pull reads no stored text beyond its
// page, accepted mutations are forgotten past the retry horizon, a flood of made-up tokens waits
// without a database connection, and a committed object is never replaced by a later PUT.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "crypto/curve25519.h"
#include "foundation/clock.h"
#include "foundation/uuid_v7.h"
#include "server/blobs/folder_blob_store.h"
#include "server/routes/sync_service.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_schema.h"
#include "server/storage/server_store.h"
#include "server_test_support.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_request_signing.h"
#include "syncwire/sync_wire.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

// Text that does not compress, so that the database keeps it out of line in its TOAST table.
std::string noise(std::size_t count, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(count * 3 / 4, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return SyncWire::base64URLEncode(bytes);
}

// Blocks of the entity table's stored texts this transaction read.
std::int64_t textBlocksRead(PgTransaction& tx) {
  return tx
      .exec(
          "SELECT pg_stat_get_xact_blocks_fetched(reltoastrelid) FROM pg_class "
          "WHERE oid = 'entity'::regclass")
      .integer(0, 0);
}

TEST(ServerPull, APageIsCutInTheDatabaseAndNoTextBeyondItIsRead) {
  PgConnection connection(fixtureDatabase());
  const std::string accountId = newAccount(connection);
  constexpr std::size_t kText = 300'000;
  constexpr int kEntities = 12;
  {
    PgTransaction tx(connection);
    ServerStore store(tx);
    for (int i = 1; i <= kEntities; ++i) {
      ASSERT_EQ(store.nextSequence(accountId), i);
      store.putEntity(accountId, "note", "e" + std::to_string(i),
                      StoredEntity{1, i, "\"" + noise(kText, i) + "\""}, 0);
    }
    tx.commit();
  }
  struct Case {
    std::int64_t after, limit, maxBytes;
    int count;
    bool hasMore;
  };
  // A text and its quotes, and at most what its entity's numbers and the comma after it add.
  const std::size_t one = kText + 3 + SyncEntity::maxAddedBytes;
  const Case cases[] = {
      {0, 500, static_cast<std::int64_t>(3 * one), 3, true},
      {0, 500, 10, 1, true},  // the first change goes even when it alone is larger
      {0, 2, static_cast<std::int64_t>(20 * one), 2, true},
      {9, 500, static_cast<std::int64_t>(20 * one), 3, false},
      {kEntities, 500, 1'000'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "after " << c.after << ", limit " << c.limit << ", bytes " << c.maxBytes);
    PgTransaction tx(connection);
    ServerStore store(tx);
    const std::int64_t before = textBlocksRead(tx);
    std::vector<std::size_t> sizes;
    std::int64_t reserved = 0;
    const ChangePage page = store.changesAfter(accountId, c.after, c.limit, c.maxBytes,
                                               [&](std::int64_t pageBytes, const EntityText& e) {
                                                 reserved = pageBytes;
                                                 sizes.push_back(e.mutationText.size());
                                               });
    const std::int64_t read = textBlocksRead(tx) - before;
    EXPECT_EQ(static_cast<int>(sizes.size()), c.count);
    EXPECT_EQ(page.cursor, c.after + c.count);
    EXPECT_EQ(page.hasMore, c.hasMore);
    if (c.count > 0) {
      EXPECT_EQ(reserved, static_cast<std::int64_t>(c.count * one));
    }
    // A text of 300 kB takes about 37 blocks of 8 kB: those of the page's texts, none beyond.
    const std::int64_t pageBlocks = c.count * static_cast<std::int64_t>(kText / 8192 + 1);
    EXPECT_LE(read, pageBlocks + pageBlocks / 4 + 2);
    EXPECT_GE(read, c.count == 0 ? 0 : pageBlocks - pageBlocks / 4);
  }
}

// A device retries a push whose answer it lost for up to 30 days: an accepted mutation is
// remembered that long, and forgotten after. The days are the test's own, not the server's
// constant, so that a shorter horizon fails here.
TEST(ServerMutations, AcceptedMutationsAreForgottenPastTheRetryHorizon) {
  PgConnection connection(fixtureDatabase());
  const std::string accountId = newAccount(connection);
  const std::int64_t now = nowMilliseconds();
  constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
  {
    PgTransaction tx(connection);
    ServerStore store(tx);
    store.recordMutation(accountId, "old", {"d1", 1, 1, now - 30 * kDay - 60'000});
    store.recordMutation(accountId, "recent", {"d2", 2, 2, now - 29 * kDay});
    tx.commit();
  }
  PgPool pool(fixtureDatabase(), 2);
  SystemClock clock;
  SyncService(pool, SessionLifetimes{}, clock).sweep();
  PgTransaction tx(connection);
  ServerStore store(tx);
  EXPECT_FALSE(store.mutation(accountId, "old"));
  ASSERT_TRUE(store.mutation(accountId, "recent"));
  EXPECT_EQ(store.mutation(accountId, "recent")->sequence, 2);
}

// Two processes on one database sweep in turn: one that finds another sweeping leaves it.
TEST(ServerMutations, ASweepWhileAnotherProcessSweepsLeavesItToThatOne) {
  PgConnection connection(fixtureDatabase());
  const std::string accountId = newAccount(connection);
  constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
  // Another process's sweep holds the sweepers' lock (the fixture's server sweeps too).
  PgConnection other(fixtureDatabase());
  other.exec("SELECT pg_advisory_lock(4226117302)", {});
  {
    PgTransaction tx(connection);
    ServerStore(tx).recordMutation(accountId, "old", {"d1", 1, 1, nowMilliseconds() - 31 * kDay});
    tx.commit();
  }
  PgPool pool(fixtureDatabase(), 2);
  SystemClock clock;
  SyncService service(pool, SessionLifetimes{}, clock);
  const auto kept = [&] {
    PgTransaction tx(connection);
    return ServerStore(tx).mutation(accountId, "old").has_value();
  };
  service.sweep();
  EXPECT_TRUE(kept());
  other.exec("SELECT pg_advisory_unlock(4226117302)", {});
  service.sweep();
  EXPECT_FALSE(kept());
}

TEST(ServerMutations, AnUpgradedDatabaseKeepsWhatARetryNeedsOfEachMutation) {
  PgConnection maintenance(fixtureDatabase());
  maintenance.execScript("DROP DATABASE IF EXISTS upgrade_test");
  maintenance.execScript("CREATE DATABASE upgrade_test");
  struct Drop {
    PgConnection& connection;
    ~Drop() { connection.execScript("DROP DATABASE IF EXISTS upgrade_test"); }
  } drop{maintenance};
  std::string conninfo = fixtureDatabase();
  conninfo.replace(conninfo.find("dbname=kivosync"), 15, "dbname=upgrade_test");
  {
    PgConnection connection(conninfo);
    ServerSchema::migrate(connection);
    // The table as servers before kept it: a copy of the entity each mutation made.
    connection.execScript(
        "DROP TABLE mutation; CREATE TABLE mutation(account_id text NOT NULL REFERENCES "
        "account(id) ON DELETE CASCADE, mutation_id text NOT NULL, digest text NOT NULL, "
        "entity text NOT NULL, PRIMARY KEY(account_id, mutation_id)); "
        "DELETE FROM kivo_schema_migration WHERE version = 4; "
        "INSERT INTO account(id, created_at) VALUES('a1', 0); "
        "INSERT INTO mutation VALUES('a1', 'm1', 'd1', "
        "'{\"mutation\":{},\"revision\":3,\"sequence\":7,\"receivedAt\":1700000000000}')");
  }
  PgConnection connection(conninfo);
  ServerSchema::migrate(connection);
  EXPECT_EQ(ServerSchema::version(connection), ServerSchema::latestVersion());
  PgTransaction tx(connection);
  const std::optional<StoredMutation> kept = ServerStore(tx).mutation("a1", "m1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->digest, "d1");
  EXPECT_EQ(kept->revision, 3);
  EXPECT_EQ(kept->sequence, 7);
  EXPECT_EQ(kept->receivedAt, 1'700'000'000'000);
  EXPECT_TRUE(tx.exec("SELECT 1 FROM information_schema.columns WHERE table_name = 'mutation' "
                      "AND column_name = 'entity'")
                  .empty());
}

TEST(ServerStatements, PlansMadeBeforeASchemaChangeAreDroppedAndTheRequestRunsAgain) {
  const std::string table = "plan_test_" + std::to_string(nowMilliseconds());
  PgConnection changer(fixtureDatabase());
  changer.execScript("CREATE TABLE " + table + "(a integer)");
  struct Drop {
    PgConnection& connection;
    std::string table;
    ~Drop() { connection.execScript("DROP TABLE IF EXISTS " + table); }
  } drop{changer, table};
  PgConnection older(fixtureDatabase());
  const std::string select = "SELECT * FROM " + table;
  older.exec(select);
  changer.execScript("ALTER TABLE " + table + " ADD COLUMN b integer");
  {
    PgTransaction tx(older);
    try {
      tx.exec(select);
      ADD_FAILURE() << "the stale plan ran";
    } catch (const PgError& error) {
      EXPECT_TRUE(error.retryable()) << error.message();
    }
  }
  // The request's next attempt plans anew.
  PgTransaction tx(older);
  EXPECT_NO_THROW(tx.exec(select));
}

// A table of the test's own, dropped at its end.
struct ScratchTable {
  explicit ScratchTable(PgConnection& connection)
      : connection(connection), name("later_test_" + std::to_string(nowMilliseconds())) {
    connection.execScript("CREATE TABLE " + name + "(a integer PRIMARY KEY)");
  }
  ~ScratchTable() { connection.execScript("DROP TABLE IF EXISTS " + name); }
  std::int64_t rows() { return connection.exec("SELECT count(*) FROM " + name).integer(0, 0); }
  PgConnection& connection;
  std::string name;
};

// Writes sent with the COMMIT: one that fails fails the COMMIT, nothing of the transaction
// stays, and the connection takes the next one; a transaction dropped uncommitted never sends
// them.
TEST(ServerStatements, WritesSentWithTheCommitCountOnlyWhenAllOfThemCommit) {
  PgConnection connection(fixtureDatabase());
  ScratchTable table(connection);
  const std::string insert = "INSERT INTO " + table.name + "(a) VALUES($1)";
  {
    PgTransaction tx(connection);
    tx.execLater(insert, {1});
    tx.execLater(insert, {1});
    try {
      tx.commit();
      ADD_FAILURE() << "a transaction whose write failed committed";
    } catch (const PgError& error) {
      EXPECT_EQ(error.sqlState(), "23505") << error.message();
    }
  }
  EXPECT_EQ(table.rows(), 0);
  EXPECT_FALSE(connection.inTransaction());
  {
    PgTransaction tx(connection);
    tx.execLater(insert, {2});
  }
  EXPECT_EQ(table.rows(), 0);
  {
    PgTransaction tx(connection);
    tx.execLater(insert, {3});
    // A read after a write waiting to be sent sees it.
    EXPECT_EQ(tx.exec("SELECT count(*) FROM " + table.name).integer(0, 0), 1);
    tx.execLater(insert, {4});
    // So do rows read one at a time.
    long seen = 0;
    tx.connection().eachRow("SELECT a FROM " + table.name, {}, [&](const PgResult&) { ++seen; });
    EXPECT_EQ(seen, 2);
    tx.commit();
  }
  EXPECT_EQ(table.rows(), 2);
  EXPECT_TRUE(connection.usable());
}

// A read with the COMMIT behind it in its round trip commits what waited to be sent with it once
// its rows came; a read that fails leaves the COMMIT unrun and nothing of the transaction.
TEST(ServerStatements, AReadWithTheCommitBehindItCommitsOnlyWhenTheReadRan) {
  PgConnection connection(fixtureDatabase());
  ScratchTable table(connection);
  const std::string insert = "INSERT INTO " + table.name + "(a) VALUES($1)";
  {
    PgTransaction tx(connection);
    tx.execLater(insert, {1});
    long seen = 0;
    tx.eachRowThenCommit("SELECT a FROM " + table.name, {}, [&](const PgResult&) { ++seen; });
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(connection.inTransaction());
    // Committed already: nothing more is sent.
    tx.commit();
  }
  EXPECT_EQ(table.rows(), 1);
  {
    PgTransaction tx(connection);
    tx.execLater(insert, {2});
    EXPECT_THROW(
        tx.eachRowThenCommit("SELECT 1 / (a - a) FROM " + table.name, {}, [](const PgResult&) {}),
        PgError);
  }
  EXPECT_EQ(table.rows(), 1);
  EXPECT_FALSE(connection.inTransaction());
  EXPECT_TRUE(connection.usable());
}

// A request's writes after its savepoint are undone by the rollback to it, whether they were
// sent or still wait; what came before the savepoint commits.
TEST(ServerStatements, ARollbackToTheSavepointUndoesTheWritesAfterIt) {
  PgConnection connection(fixtureDatabase());
  ScratchTable table(connection);
  const std::string insert = "INSERT INTO " + table.name + "(a) VALUES($1)";
  for (const bool sentBeforeRollback : {false, true}) {
    connection.execScript("DELETE FROM " + table.name);
    PgTransaction tx(connection);
    tx.execLater(insert, {1});
    tx.savepoint();
    tx.execLater(insert, {2});
    if (sentBeforeRollback) tx.exec("SELECT 1");
    tx.execLater(insert, {3});
    tx.rollbackToSavepoint();
    tx.execLater(insert, {4});
    tx.commit();
    PgResult kept = connection.exec("SELECT a FROM " + table.name + " ORDER BY a");
    ASSERT_EQ(kept.rows(), 2) << "sent before the rollback: " << sentBeforeRollback;
    EXPECT_EQ(kept.integer(0, 0), 1);
    EXPECT_EQ(kept.integer(1, 0), 4);
  }
}

TEST(ServerStatements, APoolWaitsForAConnectionOnlyUntilItsDeadline) {
  PgPool pool(fixtureDatabase(), 1, std::chrono::milliseconds(200));
  PgPool::Lease held = pool.acquire();
  // Without a deadline the second lease waits for good.
  try {
    pool.acquire();
    ADD_FAILURE() << "a second connection was leased";
  } catch (const PgError& error) {
    EXPECT_TRUE(error.busy()) << error.message();
  }
}

ServiceRequest signedPull(const std::string& address, const std::string& bearer,
                          const SymmetricKey& seed) {
  return signedRequest(address, bearer, seed, "GET", "/v1/sync/pull?after=0", "");
}

// A push of `count` new notes of `bytes` bytes each.
ServiceRequest signedPush(const std::string& bearer, const SymmetricKey& seed, int count,
                          std::size_t bytes = 6) {
  nlohmann::ordered_json mutations = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i)
    mutations.push_back(
        SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                           newUUIDv7(std::chrono::system_clock::now()), 0, false,
                           SyncWire::base64URLEncode(std::string(bytes, 's')), std::nullopt, {})
            .toJSON());
  return signedRequest("192.0.2.9", bearer, seed, "POST", "/v1/sync/push",
                       nlohmann::ordered_json{{"mutations", mutations}}.dump());
}

// The route table on one database connection, and a device of a new account to sign as.
struct ServiceOnOneConnection {
  explicit ServiceOnOneConnection(const std::string& deviceName)
      : credentials(deviceOfNewAccount(deviceName, seed)) {}
  PgPool pool{fixtureDatabase(), 1, std::chrono::milliseconds(300)};
  SystemClock clock;
  SyncService service{pool, SessionLifetimes{}, clock};
  const SymmetricKey seed = SymmetricKey::random();
  const SyncCredentials credentials;
};

// A push is judged and written with its COMMIT, and a pull's page read with it: however many
// mutations a push holds or however large it is, a request whose token the process let through
// before takes one round trip to the database (its signature is checked first), and one of a
// token it has not seen two, the lookup's and its own (once their statements are prepared, once
// in a connection's life). Once the check of a known token fails in the database, the token's
// later requests no longer try it.
TEST(ServerStatements, ARequestOfAKnownTokenTakesOneRoundTripWhateverItsSize) {
  ServiceOnOneConnection one("dev-trips");
  const auto roundTrips = [&](SyncService& service, const ServiceRequest& request,
                              int status = 200) {
    std::uint64_t before = 0;
    {
      PgPool::Lease connection = one.pool.acquire();
      before = connection->sends();
    }
    const ServiceAnswer answer = service.handle(request);
    EXPECT_EQ(answer.status, status) << answer.body;
    PgPool::Lease connection = one.pool.acquire();
    return connection->sends() - before;
  };
  const auto pull = [&] { return signedPull("192.0.2.9", one.credentials.accessToken, one.seed); };
  const struct {
    int count;
    std::size_t bytes;
    std::uint64_t roundTrips;
  } pushes[] = {{1, 6, 2}, {100, 6, 1}, {1, 60'000, 1}};
  for (const auto& push : pushes) {
    SCOPED_TRACE(std::to_string(push.count) + " of " + std::to_string(push.bytes));
    EXPECT_EQ(roundTrips(one.service,
                         signedPush(one.credentials.accessToken, one.seed, push.count, push.bytes)),
              push.roundTrips);
  }
  EXPECT_EQ(roundTrips(one.service, pull()), 1u);

  // A process that has not seen the token yet.
  for (const bool pushFirst : {false, true}) {
    SCOPED_TRACE(pushFirst ? "push" : "pull");
    SyncService other{one.pool, SessionLifetimes{}, one.clock};
    const auto request = [&] {
      return pushFirst ? signedPush(one.credentials.accessToken, one.seed, 1, 6) : pull();
    };
    EXPECT_EQ(roundTrips(other, request()), 2u);
    EXPECT_EQ(roundTrips(other, request()), 1u);
  }

  // The token expired: the first refusal also paid for the check that failed, the next does not.
  {
    PgPool::Lease connection = one.pool.acquire();
    connection->exec("UPDATE token SET expires_at = 1 WHERE account_id = $1",
                     {one.credentials.accountId});
  }
  const std::uint64_t first = roundTrips(one.service, pull(), 401);
  EXPECT_EQ(roundTrips(one.service, pull(), 401), first - 1);
}

// A push's body is judged the same in the client's own form, read straight from its text, as in
// any other the JSON parser reads: the same digest (a replay in either form is the same
// mutation, a changed one with the same id is refused in either), the same checks of each
// mutation and of the batch.
TEST(ServerPush, APushIsJudgedTheSameInTheClientsFormAndAnyOther) {
  ServiceOnOneConnection one("dev-forms");
  const auto mutationOf = [](const std::string& id, const std::string& text) {
    return SyncMutation::make(id, SyncEntityType::note, "note-forms", 0, false,
                              SyncWire::base64URLEncode(text), std::nullopt, {});
  };
  const auto clientForm = SyncPushText::bodyOf;
  // Keys sorted, with spaces and line breaks.
  const auto otherForm = [&](const std::vector<SyncMutation>& list) {
    return nlohmann::json::parse(clientForm(list)).dump(1);
  };
  const auto statusOf = [&](const std::string& body) {
    const ServiceAnswer answer = one.service.handle(signedRequest(
        "192.0.2.9", one.credentials.accessToken, one.seed, "POST", "/v1/sync/push", body));
    if (answer.status != 200) return std::to_string(answer.status) + " " + answer.body;
    const nlohmann::json results = nlohmann::json::parse(answer.body).at("results");
    std::string statuses;
    for (const nlohmann::json& result : results)
      statuses += (statuses.empty() ? "" : ",") + result.at("status").get<std::string>();
    return statuses;
  };
  const std::string id = newUUIDv7(std::chrono::system_clock::now());
  const SyncMutation first = mutationOf(id, "first");
  const SyncMutation changed = mutationOf(id, "changed");
  SyncMutation unpaid = mutationOf(newUUIDv7(std::chrono::system_clock::now()), "x");
  unpaid.ciphertext.reset();
  // Each its own id, so that only the count refuses them.
  std::vector<SyncMutation> tooMany;
  for (int i = 0; i < 101; ++i)
    tooMany.push_back(mutationOf(newUUIDv7(std::chrono::system_clock::now()), "many"));
  const struct {
    const char* name;
    std::string body;
    const char* expected;
  } cases[] = {
      {"the client's form", clientForm({first}), "accepted"},
      {"the same again in another form", otherForm({first}), "accepted"},
      {"changed, in another form", otherForm({changed}), "mutation_reused"},
      {"changed, in the client's form", clientForm({changed}), "mutation_reused"},
      {"no payload, in the client's form", clientForm({unpaid}),
       R"(400 {"error":"invalid_mutation"})"},
      {"no payload, in another form", otherForm({unpaid}), R"(400 {"error":"invalid_mutation"})"},
      {"an id twice, in the client's form", clientForm({first, first}),
       R"(400 {"error":"invalid_batch"})"},
      {"an id twice, in another form", otherForm({first, first}),
       R"(400 {"error":"invalid_batch"})"},
      {"none, in the client's form", clientForm({}), R"(400 {"error":"invalid_batch"})"},
      {"101, in the client's form", clientForm(tooMany), R"(400 {"error":"invalid_batch"})"},
      {"101, in another form", otherForm(tooMany), R"(400 {"error":"invalid_batch"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusOf(c.body), c.expected) << c.name;
}

// A pull or a push whose token the process let through before is checked in one round trip:
// whatever the token or its device became since, it is answered as any other request would be
// (a push applied only when it is let through), and a refusal before its signature verifies
// spends no nonce.
TEST(ServerAuthentication, ARequestOfAKnownTokenIsAnsweredAsAnyOther) {
  const SymmetricKey otherSeed = SymmetricKey::random();
  const std::string otherKey = SyncWire::base64URLEncode(Ed25519PrivateKey(otherSeed).publicKey());
  enum Signer { deviceKey, otherDeviceKey };
  enum Routes { pullAndPush, pullOnly, pushOnly };
  const struct {
    const char* name;
    // Run on the device's rows ($1 its account) once its token is known.
    const char* change;
    Signer signer;
    Routes routes;
    // The pull's target or the push's body; none: a pull from the start, a push of one note.
    const char* request;
    int status;
    const char* body;
    bool nonceSpent;
  } cases[] = {
      {"nothing changed", "", deviceKey, pullAndPush, nullptr, 200, nullptr, true},
      {"signed with another key", "", otherDeviceKey, pullAndPush, nullptr, 401,
       R"({"error":"invalid_signature"})", false},
      {"the device's key replaced, signed with the old one",
       "UPDATE device SET signing_key = $2 WHERE account_id = $1", deviceKey, pullAndPush, nullptr,
       401, R"({"error":"invalid_signature"})", false},
      {"the device's key replaced, signed with the new one",
       "UPDATE device SET signing_key = $2 WHERE account_id = $1", otherDeviceKey, pullAndPush,
       nullptr, 200, nullptr, true},
      {"the token gone", "DELETE FROM token WHERE account_id = $1", deviceKey, pullAndPush, nullptr,
       401, R"({"error":"invalid_token"})", false},
      {"the token a refresh token now",
       "UPDATE token SET kind = 'refresh' WHERE account_id = $1 AND kind = 'access'", deviceKey,
       pullAndPush, nullptr, 401, R"({"error":"invalid_token"})", false},
      {"the token spent long ago", "UPDATE token SET spent_at = 1 WHERE account_id = $1", deviceKey,
       pullAndPush, nullptr, 401, R"({"error":"invalid_token"})", false},
      {"the token expired", "UPDATE token SET expires_at = 1 WHERE account_id = $1", deviceKey,
       pullAndPush, nullptr, 401, R"({"error":"session_expired"})", true},
      {"the device revoked", "UPDATE device SET revoked_at = 1 WHERE account_id = $1", deviceKey,
       pullAndPush, nullptr, 401, R"({"error":"device_revoked"})", true},
      {"a cursor that does not read", "", deviceKey, pullOnly, "/v1/sync/pull?after=-1", 400,
       R"({"error":"invalid_cursor"})", true},
      {"a push that does not read", "", deviceKey, pushOnly, R"({"mutations":7})", 400,
       R"({"error":"invalid_batch"})", true},
  };
  for (const auto& c : cases) {
    for (const bool push : {false, true}) {
      if (c.routes == (push ? pullOnly : pushOnly)) continue;
      SCOPED_TRACE(std::string(c.name) + (push ? ", a push" : ", a pull"));
      ServiceOnOneConnection one("dev-known");
      ASSERT_EQ(
          one.service.handle(signedPull("192.0.2.9", one.credentials.accessToken, one.seed)).status,
          200);
      if (*c.change) {
        PgPool::Lease connection = one.pool.acquire();
        if (std::string_view(c.change).find("$2") != std::string_view::npos)
          connection->exec(c.change, {one.credentials.accountId, otherKey});
        else
          connection->exec(c.change, {one.credentials.accountId});
      }
      const SymmetricKey& signer = c.signer == deviceKey ? one.seed : otherSeed;
      const ServiceRequest request =
          !push       ? signedRequest("192.0.2.9", one.credentials.accessToken, signer, "GET",
                                c.request ? c.request : "/v1/sync/pull?after=0", "")
          : c.request ? signedRequest("192.0.2.9", one.credentials.accessToken, signer, "POST",
                                      "/v1/sync/push", c.request)
                      : signedPush(one.credentials.accessToken, signer, 1);
      const ServiceAnswer answer = one.service.handle(request);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (c.body) {
        EXPECT_EQ(answer.body, c.body);
      }
      PgPool::Lease connection = one.pool.acquire();
      EXPECT_EQ(connection
                    ->exec("SELECT count(*) FROM nonce WHERE nonce = $1",
                           {*request.header("X-Morvelin-Nonce")})
                    .integer(0, 0),
                c.nonceSpent ? 1 : 0);
      EXPECT_EQ(connection
                    ->exec("SELECT count(*) FROM entity WHERE account_id = $1",
                           {one.credentials.accountId})
                    .integer(0, 0),
                push && c.status == 200 ? 1 : 0);
    }
  }

  // Sent again, a request let through is a replay.
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "a push" : "a pull");
    ServiceOnOneConnection one("dev-known-replay");
    ASSERT_EQ(
        one.service.handle(signedPull("192.0.2.9", one.credentials.accessToken, one.seed)).status,
        200);
    const ServiceRequest request =
        push ? signedPush(one.credentials.accessToken, one.seed, 1)
             : signedPull("192.0.2.9", one.credentials.accessToken, one.seed);
    ASSERT_EQ(one.service.handle(request).status, 200);
    const ServiceAnswer again = one.service.handle(request);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"replayed_request"})");
  }
}

// A known token's pull moves its device's last-seen time on once it is a minute old, as any
// request does.
TEST(ServerAuthentication, APullOfAKnownTokenTouchesItsDeviceOnceAMinute) {
  ServiceOnOneConnection one("dev-known-seen");
  PgConnection connection(fixtureDatabase());
  const auto lastSeen = [&] {
    return connection
        .exec("SELECT last_seen FROM device WHERE account_id = $1", {one.credentials.accountId})
        .integer(0, 0);
  };
  for (const std::int64_t age : {std::int64_t{0}, std::int64_t{61'000}, std::int64_t{10'000}}) {
    SCOPED_TRACE(age);
    const std::int64_t set = nowMilliseconds() - age;
    connection.exec("UPDATE device SET last_seen = $2 WHERE account_id = $1",
                    {one.credentials.accountId, set});
    const std::int64_t before = nowMilliseconds();
    ASSERT_EQ(
        one.service.handle(signedPull("192.0.2.9", one.credentials.accessToken, one.seed)).status,
        200);
    if (age >= kLastSeenMilliseconds)
      EXPECT_GE(lastSeen(), before);
    else
      EXPECT_EQ(lastSeen(), set);
  }
}

// A push locks its account's row and then changes it in one part of its transaction: were the
// lock taken before the request's savepoint, the database would record a second locker of the
// row (a multixact) at every push, with writes and lookups of its own.
TEST(ServerStatements, APushRecordsNoSecondLockerOfItsAccount) {
  ServiceOnOneConnection one("dev-lockers");
  const auto nextMultixact = [&] {
    PgPool::Lease connection = one.pool.acquire();
    connection->execScript("CHECKPOINT");
    return connection->exec("SELECT next_multixact_id FROM pg_control_checkpoint()").text(0, 0);
  };
  // The first push of a token the process has not seen yet, the rest of one it has.
  for (const std::size_t bytes : {std::size_t{6}, std::size_t{60'000}}) {
    SCOPED_TRACE(bytes);
    const std::string before = nextMultixact();
    for (int push = 0; push < 3; ++push)
      ASSERT_EQ(
          one.service.handle(signedPush(one.credentials.accessToken, one.seed, 1, bytes)).status,
          200);
    EXPECT_EQ(nextMultixact(), before);
  }
}

std::optional<std::string> headerOf(const ServiceAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers)
    if (key == name) return value;
  return std::nullopt;
}

// Made-up tokens from one address are answered 429 once it has sent enough of them, before any
// database connection is leased; another address is served as before.
TEST(ServerAuthentication, AFloodOfMadeUpTokensFromOneAddressWaitsWithoutTheDatabase) {
  ServiceOnOneConnection one("dev-flood");
  const std::string flooding = "192.0.2.7";
  int refused = 0;
  ServiceAnswer answer;
  for (; refused < 1000; ++refused) {
    // Tokens of the right form, which only the database can tell are made up.
    answer = one.service.handle(signedPull(flooding, randomToken(), one.seed));
    if (answer.status != 401) break;
    ASSERT_EQ(answer.body, R"({"error":"invalid_token"})");
  }
  EXPECT_GT(refused, 10);
  ASSERT_EQ(answer.status, 429) << answer.body;
  EXPECT_EQ(answer.body, R"({"error":"rate_limited"})");
  ASSERT_TRUE(headerOf(answer, "Retry-After"));
  EXPECT_GE(std::stoi(*headerOf(answer, "Retry-After")), 1);

  {
    // With the pool's only connection held, a request that leased one would wait and get 503.
    PgPool::Lease held = one.pool.acquire();
    EXPECT_EQ(one.service.handle(signedPull(flooding, randomToken(), one.seed)).status, 429);
    EXPECT_EQ(one.service.handle(signedPull(flooding, "not-a-token", one.seed)).status, 429);
  }
  EXPECT_EQ(
      one.service.handle(signedPull("192.0.2.8", one.credentials.accessToken, one.seed)).status,
      200);
}

// The PUT of a presigned URL, as the HTTP layer hands it over.
FolderBlobStore::Written put(FolderBlobStore& store, const PresignedAccess& access,
                             const std::string& bytes) {
  return store.write(access, [&](const std::function<bool(const char*, std::size_t)>& take) {
    return take(bytes.data(), bytes.size());
  });
}

TEST(ServerBlobs, AnObjectIsNeverReplacedByALaterPut) {
  TempDir dir;
  FolderBlobStore store(dir.path() / "blobs", "https://blobs.kivo.test");
  const std::string key = "account-1/object-1";
  const PresignedAccess access{"PUT", key, std::nullopt, std::nullopt, 5, 0};
  const std::string hash = SyncWire::contentHash("first");
  ASSERT_EQ(put(store, access, "first").status, 200);
  // The same bytes again (the device lost the answer) are answered as written.
  EXPECT_EQ(put(store, access, "first").status, 200);
  EXPECT_EQ(put(store, access, "other").status, 412);
  const std::optional<StoredObject> stored = store.read(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sha256, hash);
  // Parts of an upload under way may be put again.
  const std::string upload = store.createUpload("account-1/object-2");
  const PresignedAccess part{"PUT", "account-1/object-2", upload, 1, 5, 0};
  EXPECT_EQ(put(store, part, "first").status, 200);
  EXPECT_EQ(put(store, part, "other").status, 200);
}

}  // namespace
}  // namespace kivo::test
