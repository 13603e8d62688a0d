// The application asked to quit by SIGTERM while a main window backs the library up or restores
// a backup over it: it ends within moments wherever the work stands, leaves nothing of the work
// behind, and the library holds its notes or, once the restore committed, the backup's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <set>
#include <thread>

#include "app/app_test_support.h"
#include "app/backupui/backup_fixture.h"
#include "appmodel/main_window_host.h"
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

// Answers the file panel that is up with `file`, as a person typing its path does.
bool answerPanel(const fs::path& file) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (!dialog || !dialog->isVisible()) continue;
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name) return false;
    dialog->setDirectory(QString::fromStdString(file.parent_path().string()));
    name->setText(QString::fromStdString(file.string()));
    static_cast<QDialog*>(dialog)->accept();
    return true;
  }
  return false;
}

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
  BackupModel& model = window->state()->backup();
  Kind seen = Kind::idle;
  model.observe([&] {
    if (model.phase().kind == seen) return;  // another field changed
    seen = model.phase().kind;
    switch (seen) {
      case Kind::review:
        model.setMode(BackupRestoreMode::replaceAll);
        QTimer::singleShot(0, [&] {
          model.restore();
          model.confirmReplace();
        });
        break;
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
  restoring ? model.beginRestore() : model.beginBackup();
  QTimer::singleShot(0, [&] {
    if (!answerPanel(file)) report(reportFd, 'P');
  });
  return QApplication::exec();
}

class QuitSignalTest : public ::testing::Test {
 protected:
  // A library of many notes, so that each step of the work lasts long enough to be hit.
  void makeLibrary(const fs::path& root, int first, int count) {
    test::BackupSource library(root / "Library");
    const std::string text = "Note\n" + std::string(8'000, 'x') + "\n";
    library.db.write([&](Connection& c) {
      for (int n = first; n < first + count; ++n)
        NoteRows::insertNote(c, noteId(n), text, Timestamp(std::chrono::seconds(1'765'000'000)),
                             std::nullopt);
    });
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
    for (const auto& [path, bytes] : test::treeSnapshot(folder)) {
      const std::string name = fs::path(path).filename().string();
      for (const char* prefix : prefixes)
        if (name.starts_with(prefix)) found.push_back(path);
    }
    return found;
  }

  test::TempDir temp_;
};

TEST_F(QuitSignalTest, ABackupOrARestoreStoppedBySIGTERMEndsTheApplicationAndLeavesNothing) {
  const fs::path origin = temp_.path() / "origin";
  makeLibrary(origin, 1, 2'000);
  const fs::path backup = temp_.path() / "others.kivonotes-backup";
  {
    test::BackupSource others(temp_.path() / "others");
    for (int n = 5'000; n < 6'500; ++n) others.insert(noteId(n), std::string(8'000, 'y'));
    others.write(backup);
  }
  std::set<std::string> old, restored;
  for (int n = 1; n <= 2'000; ++n) old.insert(noteId(n));
  for (int n = 5'000; n < 6'500; ++n) restored.insert(noteId(n));

  for (const std::string work : {"backup", "restore"}) {
    // A run to its end first measures how long the work takes here; then SIGTERM at points
    // through it.
    std::chrono::milliseconds length{0};
    for (const double point : {-1.0, 0.05, 0.3, 0.6, 0.9}) {
      SCOPED_TRACE(work + " at " + std::to_string(point));
      const fs::path root = temp_.path() / (work + std::to_string(point));
      fs::copy(origin, root, fs::copy_options::recursive);
      const fs::path chosen = root / "Chosen";
      fs::create_directories(chosen);
      const fs::path file = work == "backup" ? chosen / "Saved.kivonotes-backup" : backup;
      auto child = test::ChildProcess::start("applicationBackingUpOrRestoring",
                                             {root.string(), work, file.string()});
      char byte = 0;
      ASSERT_TRUE(child.read(&byte, 1));
      ASSERT_EQ(byte, 'S');
      const auto started = Clock::now();
      if (point < 0) {
        ASSERT_TRUE(child.read(&byte, 1, std::chrono::seconds(120)));
        ASSERT_EQ(byte, 'D');
        length = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      } else {
        std::this_thread::sleep_for(length * point);
      }
      // Work that ended before its signal (the machine ran faster than when it was measured)
      // tells nothing of what a signal does to work under way.
      const bool endedFirst =
          point >= 0 && child.read(&byte, 1, std::chrono::milliseconds(1)) && byte == 'D';
      child.signal(SIGTERM);
      const std::optional<int> status = child.waitFor(std::chrono::seconds(5));
      ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

      const auto ids = noteIds(root);
      EXPECT_TRUE(ids == old || ids == restored) << ids.size() << " notes";
      for (const fs::path& folder : {chosen, root / "Library" / "Backups"})
        EXPECT_EQ(leftovers(folder, {".archive-", ".snapshot-", ".Saved"}),
                  std::vector<std::string>{})
            << folder;
      for (const char* place : {"tmp", "runtime"})
        EXPECT_EQ(leftovers(root / place, {"morvelin-restore-", "morvelin-verify-"}),
                  std::vector<std::string>{})
            << place;
      // Stopped, not awaited: a backup asked early enough is not published and a restore not
      // committed, whatever time the rest would have taken. A backup that ended before is whole.
      if (work == "backup" && point >= 0 && point <= 0.6 && !endedFirst) {
        EXPECT_FALSE(fs::exists(chosen / "Saved.kivonotes-backup"));
      }
      if (work == "restore" && point >= 0 && point <= 0.3 && !endedFirst) {
        EXPECT_EQ(ids, old);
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
