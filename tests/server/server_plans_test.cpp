// A connection's statements keep the plans made when it first ran them: one made while a table
// was small reads the table whole, and it must be made again once the table has grown, without
// a request telling the planner to avoid sequential scans.
#include <gtest/gtest.h>

#include "server/storage/pg_connection.h"
#include "server/storage/server_schema.h"
#include "server/storage/server_store.h"
#include "server_test_support.h"

namespace kivo::test {
namespace {

// Blocks of the account table (heap and indexes) this transaction read.
std::int64_t accountBlocksRead(PgTransaction& tx) {
  return tx
      .exec(
          "SELECT pg_stat_get_xact_blocks_fetched('account'::regclass) + "
          "pg_stat_get_xact_blocks_fetched('account_pkey'::regclass)")
      .integer(0, 0);
}

TEST(ServerPlans, TheAccountsLockProbesItsIndexOnceTheTableOutgrewItsPlan) {
  OwnDatabase own("plans_test");
  PgConnection server(own.conninfo);
  ServerSchema::migrate(server);
  PgConnection other(own.conninfo);
  other.execScript(
      "INSERT INTO account(id, created_at) SELECT 'a' || g, 0 FROM generate_series(1, 100) g");
  other.execScript("VACUUM ANALYZE account");
  // Planned, and kept as the connection's own plan, while the table is one page.
  for (int i = 0; i < 8; ++i) {
    PgTransaction tx(server);
    ASSERT_TRUE(ServerStore(tx).lockAccount("a1"));
    tx.commit();
  }
  // Every account's row rewritten many times over, as pushes do while other transactions keep
  // the old versions, until autovacuum renews the table's statistics.
  {
    PgConnection holding(own.conninfo);
    PgTransaction open(holding);
    open.exec("SELECT txid_current()");
    for (int i = 0; i < 40; ++i) other.execScript("UPDATE account SET sequence = sequence + 1");
  }
  other.execScript("VACUUM ANALYZE account");
  const std::int64_t pages =
      other.exec("SELECT pg_relation_size('account') / 8192").integer(0, 0);
  ASSERT_GT(pages, 20) << "the table did not grow";

  PgTransaction tx(server);
  const std::int64_t before = accountBlocksRead(tx);
  ASSERT_TRUE(ServerStore(tx).lockAccount("a1"));
  EXPECT_LE(accountBlocksRead(tx) - before, 6) << "of " << pages << " pages";
}

}  // namespace
}  // namespace kivo::test
