/*
 * Exercises detaching a database from its sync backend and then deleting the files that the detach
 * listed. The tests bind an in-memory database to one backend, fill the tables of both, and check
 * which rows went and which stayed. Refusals and a failure halfway are judged by comparing text
 * dumps of the whole database. File removal is a separate, later call that works on the returned
 * paths, relative to the folders it is given.
 */
#include "sync/sync_account_detach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "db/connection.h"
#include "db/database_error.h"
#include "db/statement.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using Kind = SyncAccountDetachError::Kind;
// The id that bind() enters in the backup catalogue. A detach names a backup, and an id without a
// catalogue row is refused as backupNotVerified.
constexpr std::string_view kBackup = "backup-1";

// Every table's rows as text, read through the database layer, for "nothing changed".
std::string dump(const AppDatabase& database) {
  return database.read([](Connection& db) {
    std::vector<std::string> tables;
    {
      // The names are collected first and the block ends this statement before the tables
      // themselves are read.
      auto rows = db.prepare(
          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
          "ORDER BY name");
      while (rows.step()) tables.push_back(rows.columnText(0));
    }
    std::string out;
    for (const std::string& table : tables) {
      out += "[" + table + "]\n";
      // A table name cannot be bound as a parameter, so it is put in as a quoted identifier.
      auto rows = db.prepare("SELECT * FROM \"" + table + "\"");
      std::vector<std::string> lines;
      while (rows.step()) {
        std::string line;
        for (int i = 0; i < rows.columnCount(); ++i)
          line += (rows.isNull(i) ? std::string("NULL") : rows.columnText(i)) + "|";
        lines.push_back(std::move(line));
      }
      // Without ORDER BY, SQLite promises no row order. Sorting the lines makes equal contents
      // give equal text.
      std::sort(lines.begin(), lines.end());
      for (const std::string& line : lines) out += line + "\n";
    }
    return out;
  });
}

class SyncAccountDetachTest : public ::testing::Test {
 protected:
  AppDatabase database = AppDatabase::inMemory();
  TempDir dir;

  // Makes a file below the temporary folder, with any parent folders, and writes its relative name
  // into it so that it isn't empty.
  std::filesystem::path file(const std::string& name) {
    const std::filesystem::path path = dir.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << name;
    return path;
  }

  // Sets up what a successful detach needs: a catalogued backup and a bound backend. The name is
  // stored as text, "cloudflare" or "cloudkit" here.
  void bind(std::string_view backend) {
    database.write([&](Connection& db) {
      db.execute(
          "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) "
          "VALUES(?,'backup-1.zip','2026-01-01 00:00:00.000','[]')",
          kBackup);
      db.execute("UPDATE sync_control SET backend=?, enabled=1, accountId='account-1' WHERE id=1",
                 backend);
    });
  }

  // Rows of both backends' tables, the blob cache's file at `blob` (as the rows store it:
  // relative to the library folder).
  void fill(const std::string& blob) {
    database.write([&](Connection& db) {
      db.execute(
          "INSERT INTO note(id,text,createdAt,modifiedAt) VALUES('note-1','hello',"
          "'2026-01-01 00:00:00.000','2026-01-01 00:00:00.000')");
      // h1 lives in a file and h2 inside its row, so a detach has just one cached path to list
      // although it clears both rows.
      db.execute("INSERT INTO sync_blob_state(hash,localPath,byteSize) VALUES('h1',?,5)", blob);
      db.execute("INSERT INTO sync_blob_state(hash,data,byteSize) VALUES('h2',x'00',1)");
      db.execute("INSERT INTO sync_attachment_cache VALUES('a1',1,'f',x'00','h1')");
      db.execute("INSERT INTO sync_entity_state VALUES('note','note-1','e1',3)");
      db.execute(
          "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
          "VALUES('m1','note','note-1',1,x'00')");
      db.execute(
          "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
          "VALUES('note','e1',3,7,x'00')");
      db.execute(
          "INSERT INTO sync_inbox(sequence,entityType,entityId,serverRevision,wireEntity) "
          "VALUES(8,'note','e1',4,x'00')");
      db.execute("INSERT INTO sync_receipt VALUES('m0','r')");
      db.execute("INSERT INTO sync_device VALUES(1,'device-1','account-1','https://h',x'00','w')");
      // Starting from 42 makes both outcomes visible: 0 after the sync service is detached, still
      // 42 after CloudKit is.
      db.execute("UPDATE sync_cursor SET sequence=42 WHERE id=1");
      db.execute(
          "UPDATE ck_state SET containerId='c', zoneName='z', generation=4, switchedOn=1 "
          "WHERE id=1");
      db.execute(
          "INSERT INTO ck_remote(recordName,entityType,entityId,inc,ver,sid,sids,"
          "systemFields,sealedPath,receivedAt) VALUES('r3','note','e3','i',1,'s','[]',"
          "x'00','p3','2026-01-01 00:00:00.000')");
      // The middle row's assets are not JSON. A detach has to pass over it and still list p1 and
      // p2 from its neighbours, rather than fail.
      for (const auto& [name, assets] : std::vector<std::pair<std::string, std::string>>{
               {"q1", R"([{"field":"a","path":"p1","size":1,"sha256":"x"}])"},
               {"q2", "not json"},
               {"q3", R"([{"field":"a","path":"p2","size":1,"sha256":"x"}])"}})
        db.execute(
            "INSERT INTO ck_quarantine(recordName,reason,rawFields,pinnedAssets,firstSeen) "
            "VALUES(?,'r',x'00',?,'2026-01-01 00:00:00.000')",
            name, assets);
    });
  }

  template <class T>
  T one(std::string_view sql) {
    // The result is dereferenced without a check, so the query must give a row: a COUNT, a table's
    // fixed row or a note known to exist.
    return database.read([&](Connection& db) { return *db.selectOne<T>(sql); });
  }
};

TEST_F(SyncAccountDetachTest, TheSyncServiceIsForgottenAndTheNotesStay) {
  const std::filesystem::path blob = file("SyncDownloads/h1");
  bind("cloudflare");
  fill("SyncDownloads/h1");
  const SyncAccountDetach::Result result =
      SyncAccountDetach::detach(database, SyncBackend::cloudflare, kBackup);
  // The columns are joined with bars and a NULL account adds nothing, so "none|0|" reads as no
  // backend, sync off and no account.
  EXPECT_EQ(database.read([](Connection& db) {
    auto row = db.prepare("SELECT backend,enabled,accountId FROM sync_control");
    row.step();
    return row.columnText(0) + "|" + row.columnText(1) + "|" +
           (row.isNull(2) ? "" : row.columnText(2));
  }),
            "none|0|");
  // The cursor's row is reset, not deleted; the tables in the loop below have to end up empty.
  EXPECT_EQ(one<std::int64_t>("SELECT sequence FROM sync_cursor"), 0);
  for (const char* table :
       {"sync_attachment_cache", "sync_blob_state", "sync_outbox", "sync_shadow", "sync_inbox",
        "sync_receipt", "sync_conflict", "sync_entity_state", "sync_device"})
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  EXPECT_EQ(one<std::string>("SELECT text FROM note WHERE id='note-1'"), "hello");
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM backup_catalog"), 1);
  // CloudKit's rows belong to the other backend and stay.
  EXPECT_EQ(one<std::int64_t>("SELECT generation FROM ck_state"), 4);
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM ck_quarantine"), 3);

  // The blob cache's file is listed and goes after the commit.
  EXPECT_EQ(result.cachedFilesToRemove, std::vector<std::string>{"SyncDownloads/h1"});
  // The pinned paths are still named by CloudKit's rows, which this detach keeps, so listing them
  // would delete files in use.
  EXPECT_TRUE(result.pinnedFilesToRemove.empty());
  // removeFiles returns the paths it left in place, so an empty result means that nothing was
  // refused. Pinned paths are resolved against the first folder and cached ones against the
  // second.
  EXPECT_TRUE(
      SyncAccountDetach::removeFiles(result, dir.path() / "CloudPinned", dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(blob));
  // Bound to nothing now: a second detach mismatches.
  const auto again = errorOf<SyncAccountDetachError>(
      [&] { SyncAccountDetach::detach(database, SyncBackend::cloudflare, kBackup); });
  ASSERT_TRUE(again);
  // The error carries the backend asked for first, then the one found.
  EXPECT_EQ(*again,
            SyncAccountDetachError::backendMismatch(SyncBackend::cloudflare, SyncBackend::none));
}

TEST_F(SyncAccountDetachTest, CloudKitListsPinnedThenSealedFilesAndResetsItsState) {
  bind("cloudkit");
  fill("SyncDownloads/h1");
  const SyncAccountDetach::Result result =
      SyncAccountDetach::detach(database, SyncBackend::cloudkit, kBackup);
  // p1 and p2 come from the quarantine rows' assets, p3 from the sealed path in ck_remote.
  EXPECT_EQ(result.pinnedFilesToRemove, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(result.cachedFilesToRemove, std::vector<std::string>{"SyncDownloads/h1"});
  // The row outlives the reset and its generation goes from 4 to 5, so anything stamped with 4 no
  // longer matches the current account.
  EXPECT_EQ(one<std::int64_t>("SELECT generation FROM ck_state"), 5);
  // Five columns run together without separators: 1 and 1 for the two NULL checks, "unknown",
  // "none", and 0 for switched off.
  EXPECT_EQ(database.read([](Connection& db) {
    auto row = db.prepare(
        "SELECT containerId IS NULL, zoneName IS NULL, zoneState, recoveryState, "
        "switchedOn FROM ck_state");
    row.step();
    return row.columnText(0) + row.columnText(1) + row.columnText(2) + row.columnText(3) +
           row.columnText(4);
  }),
            "11unknownnone0");
  // The blob cache is shared, so detaching either backend clears it, unlike the outbox checked
  // below.
  for (const char* table : {"ck_remote", "ck_quarantine", "sync_blob_state"})
    EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  // The sync service's queue and cursor belong to the other backend.
  EXPECT_EQ(one<std::int64_t>("SELECT sequence FROM sync_cursor"), 42);
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 1);
}

TEST_F(SyncAccountDetachTest, EveryRefusalLeavesTheWholeDatabaseAsItWas) {
  bind("cloudflare");
  fill("SyncDownloads/h1");
  struct Case {
    const char* name;
    // Changes the shared database before the attempt; left empty where the case needs no change.
    std::function<void(Connection&)> setUp;
    SyncBackend backend;
    std::string backup;
    SyncAccountDetachError expected;
  };
  // The cases share one database and build on each other, so their order matters. The last one
  // still has the half-done lock and the cloudflare binding, which shows that nothingToDetach is
  // reported ahead of both the mismatch and the lock.
  const std::vector<Case> cases = {
      {"no backup id",
       {},
       SyncBackend::cloudflare,
       "",
       SyncAccountDetachError(Kind::backupNotVerified)},
      {"a backup not in the catalogue",
       {},
       SyncBackend::cloudflare,
       "backup-2",
       SyncAccountDetachError(Kind::backupNotVerified)},
      {"CloudKit expected",
       {},
       SyncBackend::cloudkit,
       std::string(kBackup),
       SyncAccountDetachError::backendMismatch(SyncBackend::cloudkit, SyncBackend::cloudflare)},
      {"applying", [](Connection& db) { db.execute("UPDATE sync_control SET applying=1"); },
       SyncBackend::cloudflare, std::string(kBackup), SyncAccountDetachError(Kind::applying)},
      {"a lock half done",
       [](Connection& db) {
         // Clears the flag that the case before set, which would otherwise be reported instead of
         // the lock.
         db.execute("UPDATE sync_control SET applying=0");
         db.execute("INSERT INTO privacy_transition VALUES('note-1',1,'[]')");
       },
       SyncBackend::cloudflare, std::string(kBackup),
       SyncAccountDetachError(Kind::privacyTransitionInProgress)},
      {"nothing to detach",
       {},
       SyncBackend::none,
       std::string(kBackup),
       SyncAccountDetachError(Kind::nothingToDetach)},
  };
  for (const Case& c : cases) {
    // Calling an empty std::function throws, hence the test.
    if (c.setUp) database.write([&](Connection& db) { c.setUp(db); });
    // Taken after the setup, so that only changes made by the refused detach can show up as a
    // difference.
    const std::string before = dump(database);
    const auto error = errorOf<SyncAccountDetachError>(
        [&] { SyncAccountDetach::detach(database, c.backend, c.backup); });
    // Stops here if nothing was thrown, since the next line dereferences the error.
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, c.expected) << c.name;
    EXPECT_EQ(dump(database), before) << c.name;
  }
}

TEST_F(SyncAccountDetachTest, AFailureHalfwayUndoesTheEarlierDeletes) {
  bind("cloudflare");
  fill("SyncDownloads/h1");
  // Without this table the detach fails on reaching it, after other deletes have run. The equal
  // dumps then show that all of it is one transaction.
  database.write([](Connection& db) { db.execute("DROP TABLE sync_device"); });
  const std::string before = dump(database);
  // The database's own error comes through, not a SyncAccountDetachError.
  EXPECT_TRUE(errorOf<DatabaseError>(
      [&] { SyncAccountDetach::detach(database, SyncBackend::cloudflare, kBackup); }));
  EXPECT_EQ(dump(database), before);
}

// The rows store paths relative to their folder: those go, record folders left empty with
// them; a path that leaves its folder or passes a link below it stays.
TEST_F(SyncAccountDetachTest, RemovalStaysInsideItsFolderAndPassesOverLinks) {
  const std::filesystem::path pinned = dir.path() / "CloudPinned";
  const std::filesystem::path target = file("target");
  file("CloudPinned/record-1/sealed");
  file("CloudPinned/record-2/one");
  file("CloudPinned/record-2/two");
  file("SyncBlobs/plain");
  file("real/inside");
  // One link points at a file and the other at a folder, to cover a link as the last part of a
  // path and as a part on the way.
  std::filesystem::create_symlink(target, dir.path() / "link");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  const std::string absolute = target.string();
  // The first list is relative to CloudPinned, the second to the temporary folder.
  SyncAccountDetach::Result listed{
      {"record-1/sealed", "record-2/one", "../target", "missing/file"},
      {"link", "via/inside", absolute, "SyncBlobs/plain", "SyncBlobs/./plain", "SyncBlobs"}};
  // What comes back is what was refused, pinned paths first, in the order listed. "missing/file"
  // isn't among them: a file already gone counts as done. "SyncBlobs/./plain" is refused for its
  // form, even though the plain spelling before it was accepted, and "SyncBlobs" because it names
  // a folder.
  EXPECT_EQ(SyncAccountDetach::removeFiles(listed, pinned, dir.path()),
            (std::vector<std::string>{"../target", "link", "via/inside", absolute,
                                      "SyncBlobs/./plain", "SyncBlobs"}));
  // Its only file was removed. The other record's folder still holds "two" and so has to stay.
  EXPECT_FALSE(std::filesystem::exists(pinned / "record-1")) << "its emptied folder stayed";
  EXPECT_FALSE(std::filesystem::exists(pinned / "record-2" / "one"));
  EXPECT_TRUE(std::filesystem::exists(pinned / "record-2" / "two"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "SyncBlobs" / "plain"));
  // Three of the paths lead to this file: "../target", "link" and the absolute one.
  EXPECT_TRUE(std::filesystem::exists(target));
  // Listed as "via/inside", which reaches it through the linked folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "real" / "inside"));
}

TEST(SyncBackendTest, OnlyTheThreeNamesRead) {
  for (SyncBackend backend : {SyncBackend::none, SyncBackend::cloudflare, SyncBackend::cloudkit})
    EXPECT_EQ(syncBackend(syncBackendName(backend)), backend);
  // Names are matched exactly: other capitals or a trailing space give no value. That differs from
  // SyncBackend::none, which is a value with a name of its own.
  for (const char* other : {"", "CloudKit", "icloud", "none "}) EXPECT_FALSE(syncBackend(other));
}

}  // namespace
}  // namespace kivo::test
