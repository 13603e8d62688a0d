#include "backup/library_backup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <thread>

#include "backup/backup_error.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using BK = BackupError::Kind;
using test::putBytes;

constexpr const char* kUUID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

unsigned modeOf(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

std::string integrityOf(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
  std::string result = sqlite3_step(statement) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                           : "<no row>";
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

class LibraryBackupTest : public test::StoreTest {
 protected:
  LibraryBackup backup_{db_, paths_};
  std::int64_t snapshotRows() {
    return *scalar<std::int64_t>(
        "SELECT COUNT(*) FROM backup_catalog WHERE filename LIKE '%.sqlite'");
  }
};

TEST_F(LibraryBackupTest, SnapshotIsPrivateFromTheStartCheckedAndCatalogued) {
  // Enough pages for more than one step of the copy.
  insert("plain", std::string(400'000, 'p'));
  insert("long", std::string(400'000, 'q'));
  insert("sealed", "");
  lock("sealed");
  const mode_t previous = ::umask(0);
  std::vector<unsigned> modes;
  const auto file = backup_.createDailyDatabaseSnapshot(
      at(0), {}, [&](const fs::path& copy) { modes.push_back(modeOf(copy)); });
  ::umask(previous);
  ASSERT_TRUE(file);
  ASSERT_GT(modes.size(), 1u);
  for (unsigned mode : modes) EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(modeOf(*file), 0600u);
  EXPECT_EQ(integrityOf(*file), "ok");
  EXPECT_FALSE(fs::exists(file->string() + "-wal"));
  EXPECT_TRUE(LibraryBackup::isManagedBackupName(file->filename().string()));
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(value) FROM (SELECT j.value FROM "
                                "backup_catalog, json_each(plaintextNoteIds) j ORDER BY 1)"),
            "long,plain");

  // Less than a day later nothing is made.
  EXPECT_FALSE(backup_.createDailyDatabaseSnapshot(at(86'399)));
  EXPECT_EQ(snapshotRows(), 1);
  EXPECT_TRUE(backup_.createDailyDatabaseSnapshot(at(86'400)));
  EXPECT_EQ(snapshotRows(), 2);
}

TEST_F(LibraryBackupTest, KeepsSevenSnapshotsAndRemovesTheOldestWithItsCompanions) {
  std::vector<fs::path> files;
  for (int day = 0; day < 7; ++day)
    files.push_back(*backup_.createDailyDatabaseSnapshot(at(day * 86'400)));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) putBytes(files[0].string() + suffix, "x");
  // Portable backups never count towards the seven.
  exec("INSERT INTO backup_catalog VALUES('x',?,?,'[]')",
       std::string("morvelin-") + kUUID + ".morvelin-backup", at(-1));
  backup_.createDailyDatabaseSnapshot(at(7 * 86'400));
  EXPECT_EQ(snapshotRows(), 7);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(files[0].string() + suffix)) << suffix;
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM backup_catalog"), 8);
}

// A daily copy with `write` run on a thread of its own at the copy's first step and waited
// for there; whether the write finished while the copy was under way.
struct CopyWithWrite {
  std::optional<fs::path> file;
  std::optional<BackupError> error;
  bool writtenDuringTheCopy = false;
};

CopyWithWrite copyWhileWriting(LibraryBackup& backup, Timestamp when,
                               const std::function<void()>& write) {
  CopyWithWrite result;
  std::atomic<bool> written = false;
  std::jthread writer;
  try {
    result.file = backup.createDailyDatabaseSnapshot(when, {}, [&](const fs::path&) {
      if (writer.joinable()) return;
      writer = std::jthread([&] {
        write();
        written = true;
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!written && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      result.writtenDuringTheCopy = written;
    });
  } catch (const BackupError& error) {
    result.error = error;
  }
  if (writer.joinable()) writer.join();
  return result;
}

std::int64_t notesIn(const fs::path& copy, const std::string& id) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM note WHERE id = ?", -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  const std::int64_t count = sqlite3_step(statement) == SQLITE_ROW
                                 ? sqlite3_column_int64(statement, 0)
                                 : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// Copying a large library takes long: the application's writes go on meanwhile, and the copy
// and its catalogue row keep to the snapshot the copy began with.
TEST_F(LibraryBackupTest, WritesGoOnDuringTheCopyWhichKeepsToItsSnapshot) {
  insert("plain", std::string(400'000, 'p'));
  insert("long", std::string(400'000, 'q'));
  const CopyWithWrite copy =
      copyWhileWriting(backup_, at(0), [&] { insert("late", "written while the copy ran"); });
  EXPECT_TRUE(copy.writtenDuringTheCopy);
  ASSERT_TRUE(copy.file);
  const auto& file = copy.file;
  EXPECT_EQ(integrityOf(*file), "ok");
  EXPECT_EQ(notesIn(*file, "plain"), 1);
  EXPECT_EQ(notesIn(*file, "late"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE id = 'late'"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(value) FROM (SELECT j.value FROM "
                                "backup_catalog, json_each(plaintextNoteIds) j ORDER BY 1)"),
            "long,plain");
}

struct PageCacheState {
  std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};

// The copy's pages the kernel still holds dirty, or none where it cannot say (an older kernel,
// or a memory file system, whose pages are never written out).
std::optional<std::uint64_t> dirtyPagesOf(const fs::path& file) {
  constexpr long kCachestat = 451;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct statfs where {};
  struct {
    std::uint64_t offset = 0, length = 0;
  } range;
  PageCacheState state{};
  const bool known = ::fstatfs(fd, &where) == 0 && where.f_type != TMPFS_MAGIC &&
                     ::syscall(kCachestat, fd, &range, &state, 0) == 0;
  ::close(fd);
  if (!known) return std::nullopt;
  return state.dirty;
}

// The copy goes to disk as it is made: left to pile up, a large library's copy reached the
// disk all at once at its end, and every synced write of the application (each typed key's
// journal line) waited behind it.
TEST_F(LibraryBackupTest, TheCopysPagesReachTheDiskStepByStep) {
  for (int i = 0; i < 8; ++i)
    insert("note-" + std::to_string(i), std::string(400'000, static_cast<char>('a' + i)));
  std::optional<std::uint64_t> mostDirty;
  int steps = 0;
  const auto file = backup_.createDailyDatabaseSnapshot(at(0), {}, [&](const fs::path& copy) {
    ++steps;
    if (const auto dirty = dirtyPagesOf(copy)) mostDirty = std::max(mostDirty.value_or(0), *dirty);
  });
  ASSERT_TRUE(file);
  if (!mostDirty) GTEST_SKIP() << "the kernel does not tell a file's dirty pages here";
  EXPECT_GT(steps, 8);
  // One step copies 256 pages of the database.
  const auto stepBytes = std::uint64_t(256) * *scalar<std::int64_t>("PRAGMA page_size");
  EXPECT_LE(*mostDirty * std::uint64_t(::sysconf(_SC_PAGESIZE)), stepBytes);
  EXPECT_EQ(integrityOf(*file), "ok");
}

// A note locked while the copy ran would keep its text in a copy the lock never saw: the copy
// is removed, not catalogued, and the next day's copy is made as usual.
TEST_F(LibraryBackupTest, ACopyDuringWhichANoteWasLockedIsDropped) {
  insert("plain", std::string(400'000, 'p'));
  insert("long", std::string(400'000, 'q'));
  const CopyWithWrite copy = copyWhileWriting(backup_, at(0), [&] { lock("plain"); });
  EXPECT_TRUE(copy.writtenDuringTheCopy);
  EXPECT_FALSE(copy.file);
  ASSERT_TRUE(copy.error);
  EXPECT_EQ(copy.error->kind(), BK::pendingFiles);
  EXPECT_EQ(snapshotRows(), 0);
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(paths_.backupsURL()))
    copies += entry.path().extension() == ".sqlite";
  EXPECT_EQ(copies, 0u);
  EXPECT_TRUE(backup_.createDailyDatabaseSnapshot(at(0)));
  EXPECT_EQ(snapshotRows(), 1);
}

TEST_F(LibraryBackupTest, SnapshotRefusesWhileALockIsBeingFinished) {
  insert("n", "text");
  exec("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES('n',1,'[]')");
  auto error = test::errorOf<BackupError>([&] { backup_.createDailyDatabaseSnapshot(at(0)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BK::pendingFiles);
  EXPECT_EQ(snapshotRows(), 0);
}

TEST_F(LibraryBackupTest, NamesTheLibraryManages) {
  const std::string id = kUUID;
  for (const std::string& name :
       {"morvelin-" + id + ".sqlite", "morvelin-" + id + ".morvelin-backup",
        "morvelin-safety-" + id + ".morvelin-backup",
        "morvelin-" + std::string("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B") + ".sqlite"})
    EXPECT_TRUE(LibraryBackup::isManagedBackupName(name)) << name;
  for (const std::string& name : {std::string("morvelin-x.sqlite"), std::string("other.sqlite"),
                                  "kivo-" + id + ".sqlite", "morvelin-" + id + ".zip"})
    EXPECT_FALSE(LibraryBackup::isManagedBackupName(name)) << name;
  EXPECT_TRUE(LibraryBackup::isSafetyBackupName("morvelin-safety-" + id + ".morvelin-backup"));
  EXPECT_FALSE(LibraryBackup::isSafetyBackupName("morvelin-" + id + ".morvelin-backup"));
}

TEST_F(LibraryBackupTest, CleaningRemovesLeftoversAndUncataloguedManagedFilesOnly) {
  const fs::path folder = paths_.backupsURL();
  const std::string id = kUUID;
  const std::string kept = "morvelin-" + id + ".morvelin-backup";
  exec("INSERT INTO backup_catalog VALUES('r',?,?,'[]')", kept, at(0));
  const std::vector<std::string> removed{
      ".snapshot-" + id + "/package/a", ".archive-" + id + ".tmp",
      "morvelin-" + std::string("1190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b") + ".sqlite",
      "morvelin-1190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.sqlite-wal"};
  const std::vector<std::string> stays{kept, ".snapshot-nope/a", "notes.sqlite",
                                       "morvelin-nope.sqlite"};
  for (const auto& name : removed) putBytes(folder / name, "x");
  for (const auto& name : stays) putBytes(folder / name, "x");
  backup_.recoverAbandonedCopies();
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
  EXPECT_FALSE(fs::exists(folder / (".snapshot-" + id)));
  for (const auto& name : stays) EXPECT_TRUE(fs::exists(folder / name)) << name;

  // A row naming an unmanaged file makes the listing fail.
  exec("INSERT INTO backup_catalog VALUES('bad','notes.sqlite',?,'[]')", at(1));
  auto error = test::errorOf<BackupError>([&] { backup_.localBackups(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BK::invalidManifest);
}

// "Backups" swapped for a link after a clean-up ran: the next clean-up and the removal of a
// catalogued file are refused, and nothing in the link's target is touched.
TEST_F(LibraryBackupTest, ABackupsFolderSwappedForALinkIsNeverCleanedThrough) {
  const fs::path folder = paths_.backupsURL();
  const fs::path outside = paths_.root.parent_path() / "outside";
  const std::string id = kUUID;
  const std::vector<std::string> theirs{".snapshot-" + id + "/a", ".archive-" + id + ".tmp",
                                        "morvelin-" + id + ".sqlite",
                                        "morvelin-" + id + ".sqlite-wal"};
  for (const auto& name : theirs) putBytes(outside / name, "theirs");
  putBytes(folder / (".archive-" + id + ".tmp"), "ours");
  backup_.recoverAbandonedCopies();
  const auto before = test::treeSnapshot(outside);

  fs::rename(folder, paths_.root / "Backups.real");
  fs::create_directory_symlink(outside, folder);
  const auto cleaning = test::errorOf<FileError>([&] { backup_.recoverAbandonedCopies(); });
  ASSERT_TRUE(cleaning);
  EXPECT_EQ(cleaning->code(), ELOOP);
  const auto removal = test::errorOf<FileError>(
      [&] { LibraryBackup::removeDatabaseFile(folder / ("morvelin-" + id + ".sqlite")); });
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->code(), ELOOP);
  EXPECT_EQ(test::treeSnapshot(outside), before);
}

// The daily copy is written into the library's own Backups folder or not at all: with a link
// in its place, nothing reaches the link's target and no row is catalogued.
TEST_F(LibraryBackupTest, ADailySnapshotIsNeverWrittenThroughALinkedBackupsFolder) {
  insert("plain", "p");
  const fs::path outside = paths_.root.parent_path() / "outside";
  fs::create_directories(outside);
  fs::remove_all(paths_.backupsURL());
  fs::create_directory_symlink(outside, paths_.backupsURL());

  const auto error = test::errorOf<FileError>([&] { backup_.createDailyDatabaseSnapshot(at(0)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ELOOP);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(snapshotRows(), 0);
}

TEST_F(LibraryBackupTest, SafetyBackupsKeepTheNewestThreeAndTheOneBeingRestored) {
  const fs::path folder = paths_.backupsURL();
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "morvelin-safety-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5" +
                             std::to_string(i) + ".morvelin-backup";
    files.push_back(folder / name);
    putBytes(files.back(), "x");
    exec("INSERT INTO backup_catalog VALUES(?,?,?,'[]')", "id" + std::to_string(i), name, at(i));
  }
  db_.write([&](Connection& c) { backup_.recordSafetyBackup(c, files[4], files[0]); });
  EXPECT_TRUE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(fs::exists(files[i]));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM backup_catalog"), 4);

  auto error = test::errorOf<BackupError>([&] {
    db_.write(
        [&](Connection& c) { backup_.recordSafetyBackup(c, folder / "missing", std::nullopt); });
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BK::pendingFiles);
}

}  // namespace
}  // namespace kivo
