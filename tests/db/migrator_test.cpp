#include "db/migrator.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

std::vector<std::string> applied(DatabasePool& pool) {
  return pool.read([](Connection& c) { return Migrator::appliedIdentifiers(c); });
}

bool hasTable(DatabasePool& pool, const char* name) {
  return pool.read([&](Connection& c) { return c.tableExists(name); });
}

}  // namespace

TEST(Migrator, AFailingMigrationRollsBackWholeAndStopsTheRun) {
  struct Case {
    const char* name;
    Migrator::Body failing;
  } cases[] = {
      {"statement error",
       [](Connection& c) {
         c.executeScript("CREATE TABLE half (x)");
         c.executeScript("INSERT INTO no_such_table VALUES (1)");
       }},
      {"foreign key violation left behind",
       [](Connection& c) {
         c.executeScript("CREATE TABLE half (x)");
         c.executeScript("INSERT INTO child VALUES (42)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = DatabasePool::openInMemory();
    Migrator migrator;
    migrator.registerMigration("one", [](Connection& c) {
      c.executeScript(
          "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
          "CREATE TABLE child (parentId INTEGER REFERENCES parent(id))");
    });
    migrator.registerMigration("two", c.failing);
    migrator.registerMigration("three",
                               [](Connection& c) { c.executeScript("CREATE TABLE later (x)"); });
    EXPECT_THROW(migrator.migrate(*pool), DatabaseError);
    EXPECT_EQ(applied(*pool), std::vector<std::string>{"one"});
    EXPECT_FALSE(hasTable(*pool, "half"));
    EXPECT_FALSE(hasTable(*pool, "later"));
    // Enforcement is back on for ordinary writes afterwards.
    EXPECT_THROW(pool->write([](Connection& c) { c.execute("INSERT INTO child VALUES (7)"); }),
                 DatabaseError);
  }
}

TEST(Migrator, SkipsAMigrationRecordedMeanwhileAndIgnoresUnknownOnes) {
  auto pool = DatabasePool::openInMemory();
  pool->writeWithoutTransaction([](Connection& c) {
    c.executeScript(
        "CREATE TABLE kivo_migration (identifier TEXT NOT NULL PRIMARY KEY);"
        "INSERT INTO kivo_migration VALUES ('from-a-newer-build')");
  });
  Migrator migrator;
  // The first migration records the second, as another process applying it would.
  migrator.registerMigration("first", [](Connection& c) {
    c.executeScript("CREATE TABLE t (x); INSERT INTO kivo_migration VALUES ('second')");
  });
  migrator.registerMigration("second",
                             [](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
  EXPECT_NO_THROW(migrator.migrate(*pool));
  EXPECT_EQ(applied(*pool), (std::vector<std::string>{"from-a-newer-build", "second", "first"}));
  EXPECT_NO_THROW(migrator.migrate(*pool));
}
