// The application asked to quit by SIGTERM while a main window backs the library up or restores
// a backup over it: it ends within moments wherever the work stands, leaves nothing of the work
// behind, and the library holds its notes or, once the restore committed, the backup's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string_view>

#include "app/app_test_support.h"
#include "app/backupui/backup_fixture.h"
#include "app/backupui/backup_driving.h"
#include "appmodel/main_window_host.h"
#include "attachments/locked_work_folder.h"
#include "backupui/backup_model.h"
#include "mainwindow/main_window_state.h"
#include "shell/app_delegate.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Kind = BackupModel::Phase::Kind;
using Clock = std::chrono::steady_clock;
using test::noteId;

void report(int fd, char byte) { (void)!::write(fd, &byte, 1); }

// args: root, "backup" or "restore", the file to write or to restore. The application over the
// library in root/Library, its quit signals handled as at launch; one main window backs up or
// restores (replacing every note). Reports 'S' when the work starts and 'D' once it is done.
KIVO_CHILD_ROUTINE(applicationBackingUpOrRestoring) {
  const fs::path root = args.at(0);
  test::confineToFolder(root);
  const bool restoring = args.at(1) == "restore";
  const fs::path file = args.at(2);
  AppDelegate delegate({"kivonotes-app", "--data-dir", (root / "Library").string()});
  delegate.connectQuitRequests();
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  MainWindowHost* window = delegate.mainWindow();
  if (!window || !window->state()) return 2;
  test::backUpOrRestore(window->state()->backup(), restoring, file, [&](Kind kind) {
    switch (kind) {
      case Kind::backingUp:
      case Kind::restoring:
        report(reportFd, 'S');
        break;
      case Kind::backedUp:
      case Kind::restored:
        report(reportFd, 'D');
        break;
      case Kind::failed:
        report(reportFd, 'F');
        break;
      default:
        break;
    }
  });
  return QApplication::exec();
}

class QuitSignalTest : public ::testing::Test {
 protected:
  // A library of many notes of words that hardly compress, so that each step of the work lasts
  // long enough to be hit and the archive grows as it is written.
  void makeLibrary(const fs::path& root, int first, int count) {
    test::BackupSource library(root / "Library");
    std::mt19937 random(static_cast<unsigned>(first));
    library.db.write([&](Connection& c) {
      for (int n = first; n < first + count; ++n)
        NoteRows::insertNote(c, noteId(n), wordsOf(random, 8'000),
                             Timestamp(std::chrono::seconds(1'765'000'000)), std::nullopt);
    });
  }
  static std::string wordsOf(std::mt19937& random, std::size_t size) {
    std::string text = "Note\n";
    while (text.size() < size) {
      for (int i = 0, length = 3 + static_cast<int>(random() % 6); i < length; ++i)
        text += static_cast<char>('a' + random() % 26);
      text += ' ';
    }
    return text + "\n";
  }
  static std::set<std::string> noteIds(const fs::path& root) {
    const AppDatabase db(AppPaths{root / "Library"}.databaseURL());
    const auto ids = test::textColumn(db, "SELECT id FROM note WHERE deletedAt IS NULL");
    EXPECT_EQ(test::textColumn(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    return {ids.begin(), ids.end()};
  }
  // Every entry below `folder` whose name starts with one of `prefixes`.
  static std::vector<std::string> leftovers(const fs::path& folder,
                                            std::initializer_list<const char*> prefixes) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      for (const char* prefix : prefixes)
        if (name.starts_with(prefix)) found.push_back(entry.path().string());
    }
    return found;
  }
  // The entries of `folder` whose names start with `prefix`, each with its size (0 for a
  // folder), as the work leaves them at this moment.
  static std::vector<std::pair<fs::path, std::uintmax_t>> entries(const fs::path& folder,
                                                                  std::string_view prefix) {
    std::vector<std::pair<fs::path, std::uintmax_t>> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (!it->path().filename().string().starts_with(prefix)) continue;
      std::error_code ignored;
      const std::uintmax_t size = it->is_regular_file(ignored) ? it->file_size(ignored) : 0;
      found.emplace_back(it->path(), ignored ? 0 : size);
    }
    return found;
  }

  test::TempDir temp_;
};

// A point of the work where the signal comes: what the child leaves on disk says it is there.
struct StopPoint {
  std::string name;
  std::function<bool()> reached;
  bool beforeThePublication;  // the backup not published, the restore not committed
};

TEST_F(QuitSignalTest, ABackupOrARestoreStoppedBySIGTERMEndsTheApplicationAndLeavesNothing) {
  const fs::path origin = temp_.path() / "origin";
  makeLibrary(origin, 1, 2'000);
  const fs::path backup = temp_.path() / "others.kivonotes-backup";
  constexpr int kRestored = 1'500;
  {
    // Every tenth note with a file, so that the restore's transaction stages a folder for each
    // as it goes; few, so that a stopped restore removes its unpacked files within moments.
    test::BackupSource others(temp_.path() / "others");
    std::mt19937 random(5);
    others.db.write([&](Connection& c) {
      for (int n = 5'000; n < 5'000 + kRestored; ++n) {
        NoteRows::insertNote(c, noteId(n), wordsOf(random, 8'000),
                             Timestamp(std::chrono::seconds(1'765'000'000)), std::nullopt);
        if (n % 10 == 0)
          c.execute(
              "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
              "VALUES(?,?,'a.bin','a.bin','2025-12-01 00:00:00.000','2025-12-01 00:00:00.000')",
              "file-" + std::to_string(n), noteId(n));
      }
    });
    for (int n = 5'000; n < 5'000 + kRestored; n += 10)
      test::putBytes(others.paths.attachmentsURL() / noteId(n) / "a.bin", std::string(512, 'a'));
    others.write(backup);
  }
  std::set<std::string> old, restored;
  for (int n = 1; n <= 2'000; ++n) old.insert(noteId(n));
  for (int n = 5'000; n < 5'000 + kRestored; ++n) restored.insert(noteId(n));

  for (const std::string work : {"backup", "restore"}) {
    // The first run goes to its end: its backup's size marks how far a later one has got.
    std::uintmax_t published = 0;
    fs::path root, chosen;
    const auto archiveAt = [&](double share) {
      return [&, share] {
        for (const auto& [folder, unused] : entries(chosen, ".archive-"))
          for (const auto& [file, size] : entries(folder, "archive.zip"))
            if (static_cast<double>(size) >= share * static_cast<double>(published)) return true;
        return false;
      };
    };
    const auto staged = [&](int batches) {
      return [&, batches] {
        return entries(root / "Library" / "Attachments" / ".staging", "").size() >=
               static_cast<std::size_t>(batches);
      };
    };
    const auto started = [] { return true; };
    const std::vector<StopPoint> points =
        work == "backup"
            ? std::vector<StopPoint>{{"end", nullptr, false},
                                     {"start", started, true},
                                     {"a quarter of the archive", archiveAt(0.25), true},
                                     {"most of the archive", archiveAt(0.9), false}}
            : std::vector<StopPoint>{
                  {"end", nullptr, false},
                  {"start", started, true},
                  {"the safety backup",
                   [&] {
                     return !entries(root / "Library" / "Backups", "morvelin-safety-").empty();
                   },
                   false},
                  {"a quarter of the notes", staged(kRestored / 40), true},
                  {"every note", staged(kRestored / 10), false}};
    for (const StopPoint& point : points) {
      SCOPED_TRACE(work + " at " + point.name);
      root = temp_.path() / (work + "-" + std::to_string(&point - points.data()));
      fs::copy(origin, root, fs::copy_options::recursive);
      chosen = root / "Chosen";
      fs::create_directories(chosen);
      const fs::path file = work == "backup" ? chosen / "Saved.kivonotes-backup" : backup;
      auto child = test::ChildProcess::start("applicationBackingUpOrRestoring",
                                             {root.string(), work, file.string()});
      char byte = 0;
      ASSERT_TRUE(child.read(&byte, 1));
      ASSERT_EQ(byte, 'S');
      // Work that ended before its point was seen tells nothing of what a signal does to work
      // under way.
      bool endedFirst = false;
      if (!point.reached) {
        ASSERT_TRUE(child.read(&byte, 1, std::chrono::seconds(300)));
        ASSERT_EQ(byte, 'D');
        if (work == "backup") published = fs::file_size(file);
      } else {
        const auto giveUp = Clock::now() + std::chrono::seconds(300);
        while (!point.reached()) {
          if (child.read(&byte, 1, std::chrono::milliseconds(1))) {
            endedFirst = byte == 'D';
            break;
          }
          ASSERT_LT(Clock::now(), giveUp) << "the point never came";
        }
      }
      child.signal(SIGTERM);
      // Only a guard against a hang: how soon it ends is the benchmark's to measure.
      const std::optional<int> status = child.waitFor(std::chrono::seconds(120));
      ASSERT_TRUE(status) << "still running 120 s after SIGTERM";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

      const auto ids = noteIds(root);
      EXPECT_TRUE(ids == old || ids == restored) << ids.size() << " notes";
      for (const fs::path& folder : {chosen, root / "Library" / "Backups"})
        EXPECT_EQ(leftovers(folder, {".archive-", ".snapshot-", ".Saved"}),
                  std::vector<std::string>{})
            << folder;
      // What a stopped restore could not remove within its moments is left unlocked to the next
      // restore's sweep (on a loaded disk the staged files may outlast them): that sweep must
      // take all of it.
      for (const char* place : {"tmp", "runtime"})
        for (const char* prefix : {"morvelin-restore-", "morvelin-verify-"})
          if (fs::exists(root / place)) LockedWorkFolder::removeAbandoned(root / place, prefix);
      for (const char* place : {"tmp", "runtime"})
        EXPECT_EQ(leftovers(root / place, {"morvelin-restore-", "morvelin-verify-"}),
                  std::vector<std::string>{})
            << place;
      // Stopped, not awaited: a backup asked early enough is not published and a restore not
      // committed, whatever time the rest would have taken. A backup that ended before is whole.
      if (point.beforeThePublication && !endedFirst) {
        if (work == "backup") {
          EXPECT_FALSE(fs::exists(chosen / "Saved.kivonotes-backup"));
        } else {
          EXPECT_EQ(ids, old);
        }
      }
      if (fs::exists(chosen / "Saved.kivonotes-backup")) {
        const AppPaths paths{root / "Library"};
        EXPECT_EQ(BackupPackage(LibraryBackup{AppDatabase(paths.databaseURL()), paths})
                      .inspect(chosen / "Saved.kivonotes-backup")
                      .noteCount,
                  2'000);
      }
    }
  }
}

}  // namespace
}  // namespace kivo
