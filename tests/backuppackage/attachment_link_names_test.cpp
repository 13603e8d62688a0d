// Image links whose target can be no file of the note's folder ("a/b.png", "../x.png") beside a
// real attachment: they get no attachment row, a library that holds such rows from an earlier
// build loses them once when it opens, and backups go through.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backuppackage/backup_package.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::putBytes;

constexpr const char* kText = "Links\n\n![](a/b.png)\n![](../x.png)\n![](real.png)\n";

class AttachmentLinkNamesTest : public test::StoreTest {
 protected:
  std::vector<std::string> rowNames(AppDatabase& db) {
    return test::textColumn(db, "SELECT filename FROM attachment ORDER BY filename");
  }

  // A second library holding the note and the real file.
  struct Source {
    explicit Source(const fs::path& root)
        : paths{root}, db((paths.createDirectories(), AppDatabase(paths.databaseURL()))) {}
    AppPaths paths;
    AppDatabase db;
  };

  void backUpVerifyAndRestore(Source& source, const fs::path& file) {
    BackupPackage from(LibraryBackup{source.db, source.paths}, temp_.path() / "tmp");
    from.notifier = nullptr;
    ASSERT_NO_THROW(from.create(file));
    BackupPackage into(LibraryBackup{db_, paths_}, temp_.path() / "tmp");
    into.notifier = notifier_;
    ASSERT_NO_THROW(into.inspect(file));
    ASSERT_NO_THROW(into.restore(file, BackupRestoreMode::merge));
    EXPECT_EQ(text("note"), kText);
    EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "note" / "real.png"), "REAL");
    EXPECT_EQ(rowNames(db_), std::vector<std::string>{"real.png"});
  }
};

TEST_F(AttachmentLinkNamesTest, LinksThatNameNoFileGetNoRowAndTheLibraryBacksUp) {
  Source source(temp_.path() / "Source");
  source.db.write([](Connection& c) {
    NoteRows::insertNote(c, "note", kText, Timestamp(std::chrono::seconds(1'765'000'000)));
  });
  putBytes(source.paths.attachmentsURL() / "note" / "real.png", "REAL");
  EXPECT_EQ(rowNames(source.db), std::vector<std::string>{"real.png"});
  EXPECT_EQ(test::scalar<std::string>(source.db, "SELECT firstImage FROM note_stats"), "real.png");
  backUpVerifyAndRestore(source, temp_.path() / "links.kivonotes-backup");
}

TEST_F(AttachmentLinkNamesTest, RowsAnEarlierBuildWroteGoOnceWhenTheLibraryOpens) {
  const fs::path root = temp_.path() / "Source";
  {
    Source source(root);
    source.db.write([](Connection& c) {
      NoteRows::insertNote(c, "note", kText, Timestamp(std::chrono::seconds(1'765'000'000)));
      for (const char* name : {"a/b.png", "../x.png", "", ".", ".."}) {
        c.execute(
            "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt) "
            "VALUES (?, 'note', ?, ?, '2025-12-01 00:00:00.000', '2025-12-01 00:00:00.000')",
            std::string("row-") + name, name, std::string("key-") + name);
      }
    });
    putBytes(source.paths.attachmentsURL() / "note" / "real.png", "REAL");
  }
  // As an earlier build left it: the rows, and no record of the mend.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((root / "Morvelin.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw, "DELETE FROM kivo_migration WHERE identifier = 'v23-attachment-names'",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);

  Source reopened(root);
  EXPECT_EQ(rowNames(reopened.db), std::vector<std::string>{"real.png"});
  EXPECT_EQ(test::scalar<std::string>(reopened.db, "SELECT text FROM note"), kText);
  backUpVerifyAndRestore(reopened, temp_.path() / "mended.kivonotes-backup");
}

}  // namespace
}  // namespace kivo
