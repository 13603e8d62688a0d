/*
 * Runs the registered schema changes against a database, one transaction each, on a single write
 * connection. migrate() makes the bookkeeping table, reads what it records and hands the remaining
 * migrations to apply(), which runs the body and records the identifier. Registration order is
 * running order, so a later body can rely on what earlier ones created.
 */
#include "db/migrator.h"

#include <algorithm>
#include <set>

namespace kivo {

void Migrator::registerMigration(std::string identifier, Body body) {
  migrations_.push_back({std::move(identifier), std::move(body)});
}

std::vector<std::string> Migrator::identifiers() const {
  std::vector<std::string> result;
  result.reserve(migrations_.size());
  for (const auto& migration : migrations_) result.push_back(migration.identifier);
  return result;
}

std::vector<std::string> Migrator::appliedIdentifiers(Connection& connection) {
  std::vector<std::string> result;
  if (!connection.tableExists(kBookkeepingTable)) return result;
  auto statement = connection.prepare("SELECT identifier FROM kivo_migration ORDER BY rowid");
  while (statement.step()) result.push_back(statement.columnText(0));
  return result;
}

void Migrator::migrate(DatabasePool& pool) const {
  pool.writeWithoutTransaction([&](Connection& connection) {
    connection.executeScript(
        "CREATE TABLE IF NOT EXISTS kivo_migration (identifier TEXT NOT NULL PRIMARY KEY)");
    // This reading only saves work; apply() checks again under the write lock. The set does not
    // grow in the loop, so if "x" is registered twice the second also reaches apply(), which finds
    // the first one's row and skips the body.
    auto applied = appliedIdentifiers(connection);
    std::set<std::string> done(applied.begin(), applied.end());
    for (const auto& migration : migrations_) {
      if (done.contains(migration.identifier)) continue;
      apply(connection, migration);
    }
  });
}

void Migrator::apply(Connection& connection, const Migration& migration) const {
  // The pragma has no effect inside a transaction, so it is switched around it.
  connection.executeScript("PRAGMA foreign_keys = OFF");
  try {
    Transaction transaction(connection, Transaction::Kind::immediate);
    // Another process may have applied it while this one waited for the write lock.
    if (connection.selectOne<std::int64_t>("SELECT 1 FROM kivo_migration WHERE identifier = ?",
                                           migration.identifier)) {
      transaction.commit();
      connection.executeScript("PRAGMA foreign_keys = ON");
      return;
    }
    migration.body(connection);
    // Shares the body's transaction, so a schema change and its record are kept or rolled back
    // together.
    connection.execute("INSERT INTO kivo_migration (identifier) VALUES (?)", migration.identifier);
    auto check = connection.prepare("PRAGMA foreign_key_check");
    // Each row is one violation, so the first is enough to fail the migration before its commit.
    if (check.step()) {
      std::string table = check.columnText(0);
      throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                          "migration " + migration.identifier +
                              " leaves a foreign key violation in table " + table);
    }
    transaction.commit();
  } catch (...) {
    connection.executeScript("PRAGMA foreign_keys = ON");
    throw;
  }
  connection.executeScript("PRAGMA foreign_keys = ON");
}

}  // namespace kivo
