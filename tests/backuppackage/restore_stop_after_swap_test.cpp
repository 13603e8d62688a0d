// A replace-all stopped once the restored library is in place, while the library's log still
// holds the whole of it: the restore ends without copying the log into the library's file, and
// closing the library does not copy it either, so that quitting does not wait for a copy as
// large as the library. The library stays the restored one, and its next open empties the log.
#include <gtest/gtest.h>

#include <optional>
#include <stop_token>

#include "backuppackage/backup_package.h"
#include "backuppackage/restore_beside.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "db/log_scrub_mark.h"
#include "db/note.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kIterations = CryptoEnvelope::minimumIterations;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uintmax_t sizeOrZero(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

std::size_t entriesIn(const fs::path& folder) {
  std::error_code error;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

void insertNote(const AppDatabase& db, const std::string& id, const std::string& text) {
  db.write([&](Connection& c) {
    NoteRows::insertNote(c, id, text, Timestamp(std::chrono::seconds(1'765'000'000)), std::nullopt);
  });
}

TEST(RestoreStopAfterSwapTest, AStopAsTheRestoredLibraryGoesInPlaceLeavesItsLogToTheNextOpen) {
  test::TempDir temp;
  const fs::path backup = temp.path() / "restored.kivonotes-backup";
  {
    const AppPaths paths{temp.path() / "Source"};
    paths.createDirectories();
    const AppDatabase db(paths.databaseURL());
    insertNote(db, "new", "Fresh wombat\n");
    // A locked note: its lock is finished once the restore committed, which empties the log.
    auto [envelope, key] = CryptoEnvelope::create("backup password", kIterations);
    const std::string sealed = NoteCipher::seal("locked text", key, "locked");
    test::exec(db, "INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)",
               bytes(envelope.encode()));
    insertNote(db, "locked", "");
    test::exec(db, "UPDATE note SET isLocked=1, encryptedPayload=? WHERE id='locked'",
               bytes(sealed));
    BackupPackage(LibraryBackup{db, paths}, temp.path() / "tmp").create(backup);
  }
  const AppPaths paths{temp.path() / "Library"};
  paths.createDirectories();
  const fs::path log = paths.databaseURL().string() + "-wal";
  {
    const AppDatabase db(paths.databaseURL());
    for (int n = 0; n < 300; ++n) {
      std::string text = "Old " + std::to_string(n) + "\n";
      while (text.size() < 4'000) text += "zqformerword ";
      insertNote(db, "old-" + std::to_string(n), text);
    }
    db.pool()->writeWithoutTransaction(
        [](Connection& c) { c.executeScript("PRAGMA wal_checkpoint(TRUNCATE)"); });

    BackupPackage package(LibraryBackup{db, paths}, temp.path() / "tmp");
    package.notifier = nullptr;
    std::stop_source stop;
    bool replaced = false;
    package.replacingStep = [&](std::string_view step) {
      if (step != detail::kBesideReplaced) return;
      replaced = true;
      stop.request_stop();
    };
    EXPECT_EQ(package
                  .restore(backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt, {},
                           stop.get_token())
                  .restored,
              2);
    ASSERT_TRUE(replaced);
    // Locking a note empties the log too, and the lock of the restored one is left pending.
    EXPECT_FALSE(LogScrubMark::emptyLog(*db.pool()));
    EXPECT_EQ(test::textColumn(db, "SELECT noteId FROM privacy_transition"),
              std::vector<std::string>{"locked"});
    // Quitting writes what its sessions hold: a commit that would copy a long log, too.
    insertNote(db, "after", "Flushed while quitting\n");
    EXPECT_GT(sizeOrZero(log), 0u) << "the log was emptied after the stop";
    EXPECT_NE(test::bytesOf(paths.databaseURL()).find("zqformer"), std::string::npos)
        << "the log was copied into the library's file after the stop";
    EXPECT_EQ(test::textColumn(db, "SELECT id FROM note ORDER BY id"),
              (std::vector<std::string>{"after", "locked", "new"}));
  }
  EXPECT_GT(sizeOrZero(log), 0u) << "closing the library copied its log";
  EXPECT_EQ(entriesIn(LogScrubMark::folderOf(paths.databaseURL())), 1u);

  const AppDatabase next(paths.databaseURL());
  EXPECT_EQ(sizeOrZero(log), 0u);
  EXPECT_EQ(entriesIn(LogScrubMark::folderOf(paths.databaseURL())), 0u);
  EXPECT_EQ(test::textColumn(next, "SELECT id FROM note ORDER BY id"),
            (std::vector<std::string>{"after", "locked", "new"}));
  EXPECT_EQ(test::textColumn(next, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(test::bytesOf(paths.databaseURL()).find("zqformer"), std::string::npos);
}

TEST(RestoreStopAfterSwapTest, AnotherCommitAfterTheSwapLeavesTheLogToTheRestoreItsStopCanCut) {
  test::TempDir temp;
  const fs::path backup = temp.path() / "restored.kivonotes-backup";
  {
    const AppPaths paths{temp.path() / "Source"};
    paths.createDirectories();
    const AppDatabase db(paths.databaseURL());
    // Enough restored pages that a commit finding them in the log would copy them on its own.
    db.write([](Connection& c) {
      for (int n = 0; n < 1'500; ++n) {
        std::string text = "Fresh " + std::to_string(n) + "\n";
        while (text.size() < 4'000) text += "qxrestoredword ";
        NoteRows::insertNote(c, "new-" + std::to_string(n), text,
                             Timestamp(std::chrono::seconds(1'765'000'000)), std::nullopt);
      }
    });
    BackupPackage(LibraryBackup{db, paths}, temp.path() / "tmp").create(backup);
  }
  const AppPaths paths{temp.path() / "Library"};
  paths.createDirectories();
  const AppDatabase db(paths.databaseURL());
  insertNote(db, "old", "Old wombat\n");
  db.pool()->writeWithoutTransaction(
      [](Connection& c) { c.executeScript("PRAGMA wal_checkpoint(TRUNCATE)"); });

  BackupPackage package(LibraryBackup{db, paths}, temp.path() / "tmp");
  package.notifier = nullptr;
  std::stop_source stop;
  bool copied = true;
  package.replacingStep = [&](std::string_view step) {
    if (step != detail::kBesideReplaced) return;
    // The window's own writes go on as the restored library comes into place.
    insertNote(db, "during", "Typed as the swap committed\n");
    copied = test::bytesOf(paths.databaseURL()).find("qxrestoredword") != std::string::npos;
    stop.request_stop();
  };
  EXPECT_EQ(package
                .restore(backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt, {},
                         stop.get_token())
                .restored,
            1'500);
  EXPECT_FALSE(copied) << "a commit copied the restored library's log into the file";
  EXPECT_EQ(test::bytesOf(paths.databaseURL()).find("qxrestoredword"), std::string::npos)
      << "the log was copied after the stop";
  EXPECT_EQ(entriesIn(LogScrubMark::folderOf(paths.databaseURL())), 1u);
  EXPECT_EQ(test::textColumn(db, "SELECT COUNT(*) FROM note"), std::vector<std::string>{"1501"});
}

}  // namespace
}  // namespace kivo
