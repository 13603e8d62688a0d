// A replace-all stopped once the restored library is in place, while the library's log still
// holds the whole of it: the restore ends without copying the log into the library's file, and
// closing the library does not copy it either, so that quitting does not wait for a copy as
// large as the library. The library stays the restored one, and its next open empties the log.
// What the stop leaves undone after the swap (pictures to put in place, locks to finish) stays
// recorded for the next launch, which finishes it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <stop_token>
#include <thread>

#include "attachments/attachment_files.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/restore_beside.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "db/log_scrub_mark.h"
#include "db/note.h"
#include "store/note_file_cleanup.h"
#include "store/search_purge.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/scripted_pacing_waits.h"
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

// `count` old notes whose word "zqformerword" shows whether their pages are still in the
// library's file, all of them there and none in the log.
void insertOldNotes(const AppDatabase& db, int count) {
  for (int n = 0; n < count; ++n) {
    std::string text = "Old " + std::to_string(n) + "\n";
    while (text.size() < 4'000) text += "zqformerword ";
    insertNote(db, "old-" + std::to_string(n), text);
  }
  db.pool()->writeWithoutTransaction(
      [](Connection& c) { c.executeScript("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

void addPicture(const AppDatabase& db, const AppPaths& paths, const std::string& noteId,
                const std::string& name, const std::string& content) {
  test::exec(db,
             "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
             "VALUES(?,?,?,?,?,?) ON CONFLICT(noteId,filenameKey) DO UPDATE SET id=excluded.id",
             "att-" + noteId + "-" + name.substr(0, name.find('.')), noteId, name, name,
             Timestamp{}, Timestamp{});
  test::putBytes(paths.attachmentsURL() / noteId / name, content);
}

// A backup of `notes` plain notes named "new-<n>" with a picture each, and of a locked note.
fs::path backupOf(const fs::path& folder, int notes) {
  const fs::path backup = folder / "restored.kivonotes-backup";
  const AppPaths paths{folder / "Source"};
  paths.createDirectories();
  const AppDatabase db(paths.databaseURL());
  for (int n = 0; n < notes; ++n) {
    const std::string id = "new-" + std::to_string(n);
    insertNote(db, id, "Picture " + std::to_string(n) + "\n![](photo.png)\n");
    addPicture(db, paths, id, "photo.png", "picture of " + id);
  }
  auto [envelope, key] = CryptoEnvelope::create("backup password", kIterations);
  test::exec(db, "INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)", bytes(envelope.encode()));
  insertNote(db, "locked", "");
  test::exec(db, "UPDATE note SET isLocked=1, encryptedPayload=? WHERE id='locked'",
             bytes(NoteCipher::seal("locked text", key, "locked")));
  BackupPackage(LibraryBackup{db, paths}, folder / "tmp").create(backup);
  return backup;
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
    insertOldNotes(db, 300);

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

// A search merge owed in the library runs beside a restore on the application's worker, and
// looks at the log before each step with a checkpoint of its own, as a lock's finishing empties
// it, neither of which a stop cuts short: while the restore holds its log, as large as the
// library, or once a stop left it to the next open, they copy none of it.
TEST(RestoreStopAfterSwapTest, ASearchMergeCopiesNoneOfTheLogTheRestoreHoldsOrLeaves) {
  test::TempDir temp;
  const fs::path backup = backupOf(temp.path(), 0);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "after a stop as the library went in place" : "as it goes in place");
    const AppPaths paths{temp.path() / (stopped ? "Stopped" : "Going")};
    paths.createDirectories();
    const AppDatabase db(paths.databaseURL());
    insertOldNotes(db, 100);
    // Whether the old notes are still in the library's file after a merge owed now ran until
    // it first waited, when the application quits, and after a lock's finishing.
    const auto oldKeptPastAMerge = [&] {
      test::exec(db,
                 "INSERT INTO setting(key,value) VALUES('search.purgeOwed.note_fts','start') "
                 "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
      test::ScriptedPacingWaits waits;
      waits.stopsAfter = std::chrono::milliseconds(0);
      const BackgroundPacing pacing(std::nullopt, waits.writes, waits);
      SearchPurge::run(db, waits.quitFlag, std::chrono::milliseconds(0), SearchPurge::kStepPages,
                       pacing);
      const bool mergeKept =
          test::bytesOf(paths.databaseURL()).find("zqformer") != std::string::npos;
      // A lock's finishing empties the log as well.
      EXPECT_FALSE(LogScrubMark::emptyLog(*db.pool()));
      return mergeKept && test::bytesOf(paths.databaseURL()).find("zqformer") != std::string::npos;
    };

    BackupPackage package(LibraryBackup{db, paths}, temp.path() / "tmp");
    package.notifier = nullptr;
    std::stop_source stop;
    std::optional<bool> keptWhileHeld;
    package.replacingStep = [&](std::string_view step) {
      if (step != detail::kBesideReplaced) return;
      if (stopped) {
        stop.request_stop();
      } else {
        keptWhileHeld = oldKeptPastAMerge();
      }
    };
    EXPECT_EQ(package
                  .restore(backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt, {},
                           stop.get_token())
                  .restored,
              1);
    if (stopped) {
      EXPECT_TRUE(oldKeptPastAMerge()) << "the merge copied the log left to the next open";
      EXPECT_EQ(entriesIn(LogScrubMark::folderOf(paths.databaseURL())), 1u);
    } else {
      EXPECT_EQ(keptWhileHeld, std::optional<bool>(true))
          << "the merge copied the log the restore held";
      // The restore's own emptying copied it.
      EXPECT_EQ(test::bytesOf(paths.databaseURL()).find("zqformer"), std::string::npos);
    }
    EXPECT_EQ(test::textColumn(db, "SELECT id FROM note ORDER BY id"),
              std::vector<std::string>{"locked"});
  }
}

// The pictures go into place note by note once the restored library is in place: a stop among
// them leaves each note not yet begun staged, with its row, and the next launch puts every one
// in place.
TEST(RestoreStopAfterSwapTest, AStopWhileThePicturesGoInPlaceLeavesTheRestToTheNextLaunch) {
  constexpr int kNotes = 40;
  test::TempDir temp;
  const fs::path backup = backupOf(temp.path(), kNotes);
  const AppPaths paths{temp.path() / "Library"};
  paths.createDirectories();
  std::int64_t left = 0;
  {
    const AppDatabase db(paths.databaseURL());
    insertNote(db, "old", "Old\n![](old.png)\n");
    addPicture(db, paths, "old", "old.png", "old picture");

    BackupPackage package(LibraryBackup{db, paths}, temp.path() / "tmp");
    package.notifier = nullptr;
    std::stop_source stop;
    std::atomic<int> installed = 0;
    package.noteFilesInstalled = [&] {
      if (++installed == 3) stop.request_stop();
    };
    const auto error = test::errorOf<BackupError>([&] {
      package.restore(backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt, {},
                      stop.get_token());
    });
    ASSERT_TRUE(error) << "the pictures all went in after the stop";
    EXPECT_EQ(error->kind(), BackupError::Kind::restoreFilesPending);
    left = test::scalar<std::int64_t>(db, "SELECT COUNT(*) FROM staging_batch").value_or(0);
    EXPECT_GT(left, 0);
    EXPECT_EQ(left, kNotes - installed.load()) << "a note's pictures neither went in nor wait";
    EXPECT_EQ(test::textColumn(db, "SELECT noteId FROM privacy_transition"),
              std::vector<std::string>{"locked"});
    EXPECT_EQ(test::textColumn(db, "SELECT noteId FROM sync_import_cleanup"),
              std::vector<std::string>{"old"});
  }

  // What the next launch runs.
  const AppDatabase next(paths.databaseURL());
  EXPECT_TRUE(NoteFileCleanup::run(next, paths));
  EXPECT_FALSE(fs::exists(paths.attachmentsURL() / "old"));
  EXPECT_EQ(AttachmentFiles(paths, next).recoverStaging().installed, left);
  EXPECT_EQ(test::scalar<std::int64_t>(next, "SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(test::scalar<std::int64_t>(next, "SELECT COUNT(*) FROM note"), kNotes + 1);
  for (int n = 0; n < kNotes; ++n) {
    const std::string id = "new-" + std::to_string(n);
    EXPECT_EQ(test::bytesOf(paths.attachmentsURL() / id / "photo.png"), "picture of " + id);
  }
  for (const auto& entry : fs::directory_iterator(paths.attachmentsURL() / ".staging"))
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  EXPECT_EQ(test::textColumn(next, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The files of the notes a replace-all dropped go note by note once the restored library is in
// place: a stop among them leaves the notes not yet done queued, and the next launch removes
// their files.
TEST(RestoreStopAfterSwapTest, AStopWhileTheDroppedNotesFilesGoLeavesTheRestToTheNextLaunch) {
  constexpr int kDropped = 12;
  constexpr int kBeforeStop = 3;
  test::TempDir temp;
  const fs::path backup = backupOf(temp.path(), 1);
  const AppPaths paths{temp.path() / "Library"};
  paths.createDirectories();
  std::vector<std::string> dropped;
  for (int n = 0; n < kDropped; ++n) dropped.push_back("old-" + std::to_string(n));
  const auto left = [&] {
    int n = 0;
    for (const std::string& id : dropped)
      n += fs::exists(paths.attachmentsURL() / id) + fs::exists(paths.thumbnailsURL() / id) +
           fs::exists(paths.journalURL() / (id + ".base"));
    return n;
  };
  {
    const AppDatabase db(paths.databaseURL());
    for (const std::string& id : dropped) {
      insertNote(db, id, "Old\n![](old.png)\n");
      addPicture(db, paths, id, "old.png", "old picture");
      test::putBytes(paths.thumbnailsURL() / id / "old.png", "old thumbnail");
      test::putBytes(paths.journalURL() / (id + ".base"), "base written ahead");
    }

    BackupPackage package(LibraryBackup{db, paths}, temp.path() / "tmp");
    package.notifier = nullptr;
    std::stop_source stop;
    int removed = 0;
    package.droppedNoteFilesRemoved = [&] {
      if (++removed == kBeforeStop) stop.request_stop();
    };
    EXPECT_EQ(package
                  .restore(backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt, {},
                           stop.get_token())
                  .restored,
              2);
    EXPECT_EQ(removed, kBeforeStop) << "the dropped notes' files went on after the stop";
    EXPECT_EQ(left(), 3 * (kDropped - kBeforeStop));
    EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_import_cleanup"),
              kDropped - kBeforeStop);
    EXPECT_EQ(test::textColumn(db, "SELECT id FROM note ORDER BY id"),
              (std::vector<std::string>{"locked", "new-0"}));
  }

  // What the next launch runs.
  const AppDatabase next(paths.databaseURL());
  EXPECT_TRUE(NoteFileCleanup::run(next, paths));
  EXPECT_EQ(left(), 0);
  EXPECT_EQ(test::scalar<std::int64_t>(next, "SELECT COUNT(*) FROM sync_import_cleanup"), 0);
  EXPECT_EQ(test::bytesOf(paths.attachmentsURL() / "new-0" / "photo.png"), "picture of new-0");
}

// Stopped just after the swap, the restore leaves its locks pending without reading the library
// again: on a busy library every reader may be taken, and quitting would wait for one.
TEST(RestoreStopAfterSwapTest, AStoppedRestoreLeavesItsLocksWithoutWaitingForAReader) {
  test::TempDir temp;
  const fs::path backup = backupOf(temp.path(), 0);
  const AppPaths paths{temp.path() / "Library"};
  paths.createDirectories();
  const AppDatabase db(paths.databaseURL());
  insertNote(db, "old", "Old wombat\n");

  BackupPackage package(LibraryBackup{db, paths}, temp.path() / "tmp");
  package.notifier = nullptr;
  std::stop_source stop;
  const int readers = db.pool()->configuration().maximumReaderCount;
  std::latch taken(readers);
  std::latch released(1);
  std::vector<std::jthread> holders;
  package.replacingStep = [&](std::string_view step) {
    if (step != detail::kBesideReplaced) return;
    stop.request_stop();
    for (int n = 0; n < readers; ++n)
      holders.emplace_back([&] {
        db.read([&](Connection&) {
          taken.count_down();
          released.wait();
        });
      });
    taken.wait();
  };
  auto restoring = std::async(std::launch::async, [&] {
    return package
        .restore(backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt, {},
                 stop.get_token())
        .restored;
  });
  // Only a guard against waiting for good: a restore that asks for a reader never returns.
  const bool returned = restoring.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  released.count_down();
  holders.clear();
  EXPECT_TRUE(returned) << "the stopped restore waited for a reader";
  EXPECT_EQ(restoring.get(), 1);
  EXPECT_EQ(test::textColumn(db, "SELECT noteId FROM privacy_transition"),
            std::vector<std::string>{"locked"});
}

}  // namespace
}  // namespace kivo
