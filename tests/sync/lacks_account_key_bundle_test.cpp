/*
 * Runs a table of database setups through lacksAccountKeyBundle, asking twice per setup: with the
 * flag false for the sync service and with it true for CloudKit. Two helpers build SQL for a
 * pending change and an in-flight one, and the cases join those strings to describe combined
 * states. Each case starts from its own in-memory database, so no row carries over to the next.
 */
#include "sync/lacks_account_key_bundle.h"

#include <gtest/gtest.h>

#include "db/app_database.h"

using namespace kivo;

namespace {

constexpr const char* kSyncOn = "UPDATE sync_control SET enabled = 1 WHERE id = 1;";
// The placeholder is the tombstone: 0 for a change, 1 for a deletion. Generation 3 matches the row
// of inflightBundle, so the two strings joined describe the same change, once pending and once in
// flight.
constexpr const char* kDirtyBundle =
    "INSERT INTO sync_dirty (entityType, localId, generation, tombstone) "
    "VALUES ('keyBundle', 'lock-vault', 3, %d);";

std::string dirtyBundle(bool tombstone) {
  // snprintf cuts off silently at the buffer's size. The filled statement takes about 110
  // characters, so a much longer template needs a larger buffer.
  char sql[256];
  std::snprintf(sql, sizeof sql, kDirtyBundle, tombstone ? 1 : 0);
  return sql;
}

// The account's generation is set to 5 first, so an argument of 5 makes a row of the current
// account and 4 one of an earlier account. Only the first lets a pending deletion count as the
// in-flight row's meaning.
std::string inflightBundle(int accountGeneration) {
  return "UPDATE ck_state SET generation = 5 WHERE id = 1;"
         "INSERT INTO ck_inflight (entityType, entityId, localId, generation, attemptId, inc, "
         "sealed, generationOfAccount, preparedAt) VALUES ('keyBundle', 'e', 'lock-vault', 3, "
         "'a', 'i', x'00', " +
         std::to_string(accountGeneration) + ", '2026-01-01 00:00:00.000');";
}

}  // namespace

TEST(LacksAccountKeyBundle, EachPlaceABundleCanBeHeldOrAwaited) {
  struct Case {
    const char* what;
    std::string setup;
    bool syncService;
    bool cloudKit;
  };
  // Envelope and sync_dirty rows count for both backends, sync_inbox and sync_outbox rows only for
  // the sync service, and ck_ rows only for CloudKit.
  const Case cases[] = {
      {"a fresh library", "", true, true},
      {"an envelope", "INSERT INTO crypto_envelope (id, envelope) VALUES (1, x'01');", false,
       false},
      {"a pending envelope change", dirtyBundle(false), false, false},
      {"a pending deletion while sync is off", dirtyBundle(true), false, false},
      {"a pending deletion while sync is on", kSyncOn + dirtyBundle(true), true, true},
      {"an incoming bundle of the sync service",
       "INSERT INTO sync_inbox (entityType, entityId, serverRevision, wireEntity) "
       "VALUES ('keyBundle', 'e', 1, x'7b7d');",
       false, true},
      {"an outgoing bundle",
       "INSERT INTO sync_outbox (mutationId, entityType, localId, "
       "generation, wireMutation) VALUES ('m', 'keyBundle', 'lock-vault', 1, "
       "CAST('{\"tombstone\":false}' AS BLOB));",
       false, true},
      {"an outgoing deletion",
       "INSERT INTO sync_outbox (mutationId, entityType, localId, "
       "generation, wireMutation) VALUES ('m', 'keyBundle', "
       "'lock-vault', 1, CAST('{\"tombstone\":true}' AS BLOB));",
       true, true},
      {"a fetched CloudKit bundle",
       "INSERT INTO ck_remote (recordName, entityType, entityId, inc, ver, sid, sids, "
       "systemFields, receivedAt) VALUES ('r', 'keyBundle', 'e', 'i', 1, 's', '[]', x'00', "
       "'2026-01-01 00:00:00.000');",
       true, false},
      {"a missing CloudKit bundle",
       "INSERT INTO ck_missing (entityType, entityId, lastVer, lastInc, detectedAt, reason) "
       "VALUES ('keyBundle', 'e', 1, 'i', '2026-01-01 00:00:00.000', 'gone');",
       true, false},
      {"a quarantined CloudKit bundle",
       "INSERT INTO ck_quarantine (recordName, entityType, reason, rawFields, firstSeen) "
       "VALUES ('r', 'keyBundle', 'bad', x'00', '2026-01-01 00:00:00.000');",
       true, false},
      {"a quarantined bundle the user set aside",
       "INSERT INTO ck_quarantine (recordName, entityType, reason, rawFields, firstSeen, "
       "ignoredByUser) VALUES ('r', 'keyBundle', 'bad', x'00', '2026-01-01 00:00:00.000', 1);",
       true, true},
      {"an in-flight bundle", inflightBundle(5), true, false},
      {"an in-flight deletion of this account", kSyncOn + dirtyBundle(true) + inflightBundle(5),
       true, true},
      {"an in-flight deletion of an earlier account",
       kSyncOn + dirtyBundle(true) + inflightBundle(4), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = AppDatabase::inMemory();
    // Run as a script because a setup may hold several statements, or none for the fresh library.
    db.write([&](Connection& connection) { connection.executeScript(c.setup); });
    db.read([&](Connection& connection) {
      EXPECT_EQ(lacksAccountKeyBundle(connection, false), c.syncService);
      EXPECT_EQ(lacksAccountKeyBundle(connection, true), c.cloudKit);
    });
  }
}
