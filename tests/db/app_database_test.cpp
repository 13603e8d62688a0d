/*
 * Opens real library files in temporary folders and checks what opening does to them: creating,
 * migrating, refusing or repairing. AppDatabase brings a library up to date as it opens, while
 * openExisting refuses one that is missing, outdated or newer. The tests therefore build a library
 * with AppDatabase, close it, alter it, and open it again to see the reaction. Log lines count as
 * results too, because a repair or a newer library does not stop the application from opening. The
 * last test uses the pool directly to get a short busy timeout.
 */
#include "db/app_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "db/note_snapshots.h"
#include "foundation/app_paths.h"
#include "foundation/log.h"
#include "test_support/db_test_support.h"
#include "test_support/temp_dir.h"

using namespace kivo;

namespace {

// The 38 identifiers in the order they are recorded; the comparisons check order as well as
// content. A new migration goes at the end, and the cases in
// SchemaStatesOfOutdatedAndNewerLibraries, which name the last identifier and count 38 and 39,
// must follow it.
const std::vector<std::string> kIdentifiers = {"v1",
                                               "v2",
                                               "v2b",
                                               "v3",
                                               "v4",
                                               "v5",
                                               "v6",
                                               "v7",
                                               "v7-privacy",
                                               "v8-sync",
                                               "v9-sync-content",
                                               "v10-backup",
                                               "v11-sync-receipts",
                                               "v12-sync-import-cleanup",
                                               "v13-sync-attachment-purge",
                                               "v14-sync-capture-before-upload",
                                               "v15-focus",
                                               "v16-cloudkit-native",
                                               "v17-cloudkit-attempt-chain",
                                               "v18-cloudkit-key-bundle-cache",
                                               "v19-note-type",
                                               "v20-watch-capture",
                                               "v21-read-indexes",
                                               "v22-recent-and-todo-indexes",
                                               "v23-attachment-names",
                                               "v24-list-attachment-index",
                                               "v25-indirect-tag-index",
                                               "v26-search-rowid-index",
                                               "v27-list-key-indexes",
                                               "v28-quick-open-indexes",
                                               "v29-tagged-note-mark",
                                               "v30-sync-dirty-order",
                                               "v31-pinned-indexes",
                                               "v32-note-password-received",
                                               "v33-sync-preparer-indexes",
                                               "v34-sync-dirty-total",
                                               "v35-settled-preparations",
                                               "v36-shadow-locks"};

std::vector<std::string> recorded(const AppDatabase& db) {
  return db.read([](Connection& c) { return Migrator::appliedIdentifiers(c); });
}

// Changes the bookkeeping of a library behind the layer's back, as another build would.
void editBookkeeping(const std::filesystem::path& file, const char* sql) {
  // A plain SQLite connection runs no migration and no repair, so the edit stays as written until
  // the next open. sqlite3_exec accepts several statements separated by semicolons, which one of
  // the callers relies on. A failed ASSERT returns from this helper only; the calling test goes
  // on.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

}  // namespace

TEST(AppDatabase, OpeningAnEmptyFolderCreatesAMigratedWalLibrary) {
  test::TempDir dir;
  AppPaths paths{dir.path()};
  {
    // The inner scope closes this database before the same file is opened again below.
    AppDatabase db(paths.databaseURL());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Morvelin.sqlite"));
    // WAL mode is stored in the file, but foreign_keys, secure_delete and busy_timeout belong to a
    // connection, so they have to be set on every connection that is opened.
    EXPECT_EQ(test::scalar<std::string>(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(test::scalar<std::int64_t>(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(test::scalar<std::int64_t>(db, "PRAGMA secure_delete"), 1);
    EXPECT_EQ(test::scalar<std::int64_t>(db, "PRAGMA busy_timeout"), 5000);
    // Asked through write because the expected size is the writer's own. SQLite reads a negative
    // cache_size as KiB instead of pages, hence the minus sign.
    EXPECT_EQ(
        db.write([](Connection& c) { return c.selectOne<std::int64_t>("PRAGMA cache_size"); }),
        -DatabasePool::kWriterCacheKiB);
    for (const char* table : {"note_fts", "note_fts_trigram"})
      EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT count(*) FROM sqlite_schema WHERE name = ?",
                                           table),
                1)
          << table;
    EXPECT_EQ(recorded(db), kIdentifiers);
    EXPECT_TRUE(db.read([](Connection& c) { return AppDatabase::schemaState(c); }));
  }
  // Opening a current library again must record nothing twice.
  AppDatabase again(paths.databaseURL());
  EXPECT_EQ(recorded(again), kIdentifiers);
  auto automation = AppDatabase::openExisting(paths.databaseURL());
  EXPECT_EQ(recorded(automation), kIdentifiers);
}

TEST(AppDatabase, AutomationRefusesAMissingLibraryWithoutCreatingIt) {
  test::TempDir dir;
  auto file = dir.path() / "Morvelin.sqlite";
  try {
    // The call has to throw; returning normally reaches FAIL, which ends the test.
    AppDatabase::openExisting(file);
    FAIL() << "opened a missing library";
  } catch (const LibraryOpenError& error) {
    EXPECT_EQ(error, LibraryOpenError::missing(file));
    EXPECT_EQ(std::string(error.what()), "No Kivo Notes library found at " + file.string() + ".");
  }
  // SQLite creates a missing file on an ordinary open, so the refusal has to be shown to leave
  // nothing behind.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(AppDatabase, SchemaStatesOfOutdatedAndNewerLibraries) {
  struct Case {
    const char* name;
    const char* edit;
    LibraryOpenError::Kind refusal;
    // The application adds what is missing and keeps what it doesn't know. In the third case 38 +
    // 1 - 1 = 38 are recorded after the edit, and opening brings v36-shadow-locks back, giving 39.
    // The edit deletes only the record and not the schema change, so that migration has to bear
    // running over its own result.
    std::size_t countAfterAppOpen;  // identifiers recorded once the application opened it
  } cases[] = {
      {"last migration missing",
       "DELETE FROM kivo_migration WHERE identifier = 'v36-shadow-locks'",
       LibraryOpenError::Kind::needsMigration, 38},
      {"unknown identifier", "INSERT INTO kivo_migration VALUES ('v99-from-the-future')",
       LibraryOpenError::Kind::newerThanThisBuild, 39},
      {"unknown and missing",
       "INSERT INTO kivo_migration VALUES ('v99-from-the-future');"
       "DELETE FROM kivo_migration WHERE identifier = 'v36-shadow-locks'",
       LibraryOpenError::Kind::newerThanThisBuild, 39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto file = dir.path() / "Morvelin.sqlite";
    { AppDatabase created(file); }
    editBookkeeping(file, c.edit);
    try {
      // An unknown identifier outweighs a missing one: the third case is refused as newer, not as
      // needing migration.
      AppDatabase::openExisting(file);
      ADD_FAILURE() << "opened";
    } catch (const LibraryOpenError& error) {
      EXPECT_EQ(error.kind(), c.refusal);
    }
    // Capturing must begin before the open, since the fault is logged while the database is being
    // constructed.
    ScopedLogCapture log;
    AppDatabase app(file);
    EXPECT_EQ(recorded(app).size(), c.countAfterAppOpen);
    bool newer = c.refusal == LibraryOpenError::Kind::newerThanThisBuild;
    EXPECT_EQ(log.count(LogLevel::fault, "newer build"), newer ? 1u : 0u);
    // The state is true only when no unknown identifier is recorded, even after the application
    // has filled the gaps. Inside the lambda c is the connection and not the case, so the expected
    // value is worked out beforehand.
    EXPECT_EQ(app.read([](Connection& c) { return AppDatabase::schemaState(c); }), !newer);
  }
  EXPECT_EQ(std::string(LibraryOpenError::needsMigration().what()),
            "The library needs to be updated. Open Kivo Notes once, then try again.");
}

TEST(AppDatabase, OpeningRemovesSnapshotsInTheWrongFormAndSurvivesARepairFailure) {
  test::TempDir dir;
  auto file = dir.path() / "Morvelin.sqlite";
  {
    AppDatabase db(file);
    // Rows are written with plain SQL to get forms that don't fit their note: s1 and s2 are
    // readable text of a locked note, s4 is sealed text of an unlocked one. s3 and s5 fit and must
    // survive.
    db.write([](Connection& c) {
      c.executeScript(R"(
INSERT INTO note (id, createdAt, modifiedAt, isLocked) VALUES ('locked', 'x', 'x', 1), ('open', 'x', 'x', 0);
INSERT INTO note_snapshot (id, noteId, takenAt, text, sealedText) VALUES
  ('s1', 'locked', 'x', 'plain', NULL), ('s2', 'locked', 'x', 'plain', NULL),
  ('s3', 'locked', 'x', NULL, x'00'), ('s4', 'open', 'x', NULL, x'00'), ('s5', 'open', 'x', 'ok', NULL);
)");
    });
  }
  {
    ScopedLogCapture log;
    AppDatabase db(file);
    auto kept = test::textColumn(db, "SELECT id FROM note_snapshot ORDER BY id");
    EXPECT_EQ(kept, (std::vector<std::string>{"s3", "s5"}));
    // One line is logged per note, not per snapshot: the two rows removed from 'locked' give a
    // single entry with the count 2.
    EXPECT_EQ(
        log.count(LogLevel::error, "note locked: 2 plaintext snapshot(s) of a locked note removed"),
        1u);
    EXPECT_EQ(
        log.count(LogLevel::error, "note open: 1 sealed snapshot(s) of an unlocked note removed"),
        1u);
  }
  // The migrations are still recorded as applied, so opening doesn't create the table again and
  // the repair meets a missing table. That must cost one log entry, not the library.
  editBookkeeping(file, "DROP TABLE note_snapshot");
  ScopedLogCapture log;
  EXPECT_NO_THROW(AppDatabase db(file));
  EXPECT_EQ(log.count(LogLevel::error, "snapshot history repair failed"), 1u);
}

TEST(AppDatabase, AWriteWaitsForAnotherProcessOnlyUpToTheBusyTimeout) {
  test::TempDir dir;
  auto file = dir.path() / "Morvelin.sqlite";
  { AppDatabase created(file); }
  test::WriteLockHolder other(file);
  // 20 ms replaces the usual 5000 so that the refused write returns quickly.
  auto pool = DatabasePool::openFile(file, false, {.busyTimeout = std::chrono::milliseconds(20)});
  try {
    pool->write([](Connection& c) { c.execute("INSERT INTO setting VALUES ('k', '1')"); });
    ADD_FAILURE() << "wrote while another process held the lock";
  } catch (const DatabaseError& error) {
    // Only a busy error counts; any other database error would mean the write failed for a
    // different reason.
    EXPECT_TRUE(error.isBusy()) << error.what();
  }
  // Reads still see the last committed state meanwhile.
  EXPECT_EQ(pool->read([](Connection& c) {
    // Under WAL a reader isn't blocked by the writer. Zero rows also shows that the refused insert
    // left nothing behind.
    return c.selectOne<std::int64_t>("SELECT count(*) FROM setting");
  }),
            0);
  other.release();
  // The same pool must still be able to write after a busy failure; an exception here fails the
  // test.
  pool->write([](Connection& c) { c.execute("INSERT INTO setting VALUES ('k', '1')"); });
}
