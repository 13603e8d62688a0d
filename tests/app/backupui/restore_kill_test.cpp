// A restore through the backup model killed before and after its commit: the next launch opens
// the library with either the old notes or the backup's, and the safety backup of a replacement
// is there once the restore committed. A backup through it killed while writing leaves nothing
// once the library launches again. A delete for good killed between its commit and its files'
// removal leaves neither the notes nor their files once the library launches again.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_test_support.h"
#include "app/backupui/backup_fixture.h"
#include "backupui/backup_model.h"
#include "journal/journal_entry.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using test::noteId;

// An environment over the library in `root`, as the application builds one at launch.
struct Launch {
  explicit Launch(const fs::path& root) {
    test::confineToFolder(root);
    AppEnvironment::Inputs in;
    in.paths = AppPaths{root / "Library"};
    in.createsLibraryFolder = true;
    in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
    in.notifierFolder = root / "notify";
    in.main = &main;
    in.clock = &clock;
    in.worker = &worker;
    environment = std::make_unique<AppEnvironment>(std::move(in));
  }
  std::set<std::string> noteIds() {
    const auto ids =
        test::textColumn(environment->database(), "SELECT id FROM note WHERE deletedAt IS NULL");
    return {ids.begin(), ids.end()};
  }
  ManualMainExecutor main;
  ManualClock clock;
  test::QueuedWorker worker;
  std::unique_ptr<AppEnvironment> environment;
};

void report(int fd, char byte) { (void)!::write(fd, &byte, 1); }

// args: root, backup file, "before", "after" or a step of putting the restored library in place.
// Reports 'S' when the restore starts, 'C' once it committed and 'P' at that step, then waits to
// be killed there.
KIVO_CHILD_ROUTINE(restoreThroughTheModel) {
  Launch launch(args.at(0));
  const std::string point = args.at(2);
  const bool afterCommit = point == "after";
  BackupModel::Options options;
  options.openPanel = [&](BackupModel::PanelResult done) { done(fs::path(args.at(1))); };
  options.restoreRunner = [&](const LibraryBackup& library, const fs::path& file,
                              BackupRestoreMode mode, const std::optional<std::string>& a,
                              const std::optional<std::string>& b,
                              const std::function<void()>& commit, std::stop_token stop) {
    report(reportFd, 'S');
    const auto committed = [&] {
      commit();
      report(reportFd, 'C');
      if (afterCommit) test::waitForParentToRelease();
    };
    BackupPackage package(library);
    package.replacingStep = [&](std::string_view step) {
      if (step != point) return;
      report(reportFd, 'P');
      test::waitForParentToRelease();
    };
    return package.restore(file, mode, a, b, committed, stop);
  };
  BackupModel model(*launch.environment, std::move(options));
  model.beginRestore();
  while (model.phase().kind != BackupModel::Phase::Kind::review) launch.main.runUntilIdle();
  model.setMode(BackupRestoreMode::replaceAll);
  model.restore();
  model.confirmReplace();
  for (;;) {
    launch.main.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// args: root, destination, "archive" or "partial". Reports 'W' once the backup is writing its
// archive (its work folder beside the destination) or once its checked partial file is there,
// then waits to be killed.
KIVO_CHILD_ROUTINE(backupThroughTheModel) {
  Launch launch(args.at(0));
  const bool atPartial = args.at(2) == "partial";
  const auto stay = [&] {
    report(reportFd, 'W');
    test::waitForParentToRelease();
  };
  BackupModel::Options options;
  options.savePanel = [&](const std::string&, BackupModel::PanelResult done) {
    done(fs::path(args.at(1)));
  };
  options.write = [&](const LibraryBackup& library, const fs::path& file, std::stop_token) {
    BackupPackage package(library);
    package.now = [&] {  // asked for the manifest's time, the notes already in the archive
      if (!atPartial) stay();
      return std::chrono::system_clock::now();
    };
    package.create(file);
    stay();
  };
  BackupModel model(*launch.environment, std::move(options));
  model.beginBackup();
  for (;;) {
    launch.main.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// args: root, "deletePermanently", "deleteFromTrash" or "emptyTrash". Reports 'C' once the
// notes' rows are deleted for good and committed, then waits to be killed before their files go.
KIVO_CHILD_ROUTINE(deleteForGoodThenKilled) {
  Launch launch(args.at(0));
  NoteStore store(launch.environment->database(), nullptr, launch.environment->paths());
  store.rowsDeleted = [&] {
    report(reportFd, 'C');
    test::waitForParentToRelease();
  };
  const std::vector<std::string> trashed = {noteId(10), noteId(11)};
  if (args.at(1) == "deletePermanently") store.deletePermanently(trashed);
  if (args.at(1) == "deleteFromTrash") store.deleteFromTrash(trashed);
  if (args.at(1) == "emptyTrash") store.emptyTrash();
  report(reportFd, 'D');  // never reached before the kill
  test::waitForParentToRelease();
  return 0;
}

class RestoreKillTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
};

// Killed at each step of putting the restored library in place: the old library until its
// pages are committed, the restored one from then on, whole either way, and the copy it was
// built in gone once the library launches again.
TEST_F(RestoreKillTest, AKilledRestoreLeavesTheOldOrTheRestoredLibrary) {
  const std::set<std::string> restoredFrom = {"after", "replaced"};
  for (const std::string point :
       {"before", "copied", "built", "replacing", "replaced", "after"}) {
    const fs::path root = temp_.path() / point;
    const fs::path file = root / "backup.kivonotes-backup";
    std::set<std::string> old, restored;
    {
      fs::create_directories(root);
      test::BackupSource source(root / "Source");
      for (int n = 1; n <= 5; ++n) {
        source.insert(noteId(n), "Backed up\n");
        restored.insert(noteId(n));
      }
      source.write(file);
      Launch launch(root);
      for (int n = 10; n < 13; ++n) {
        launch.environment->database().write([&](Connection& c) {
          return NoteRows::insertNote(c, noteId(n), "Mine\n", launch.clock.now(), std::nullopt);
        });
        old.insert(noteId(n));
      }
    }
    auto child =
        test::ChildProcess::start("restoreThroughTheModel", {root.string(), file.string(), point});
    char byte = 0;
    ASSERT_TRUE(child.read(&byte, 1)) << point;
    ASSERT_EQ(byte, 'S');
    if (point == "after") {
      ASSERT_TRUE(child.read(&byte, 1)) << point;
      ASSERT_EQ(byte, 'C');
    } else if (point != "before") {
      ASSERT_TRUE(child.read(&byte, 1)) << point;
      ASSERT_EQ(byte, 'P') << point;
    }
    child.kill();
    child.wait();

    Launch next(root);
    const std::set<std::string> ids = next.noteIds();
    EXPECT_TRUE(ids == old || ids == restored) << point << ": " << ids.size() << " notes";
    EXPECT_EQ(test::textColumn(next.environment->database(), "PRAGMA integrity_check"),
              std::vector<std::string>{"ok"})
        << point;
    for (const auto& entry : fs::directory_iterator(next.environment->paths().backupsURL()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".restoring-")) << point;
    if (point != "before") {
      EXPECT_EQ(ids, restoredFrom.count(point) ? restored : old) << point;
    }
    if (restoredFrom.count(point)) {
      EXPECT_EQ(ids, restored);
      bool safety = false;
      for (const auto& entry : fs::directory_iterator(next.environment->paths().backupsURL()))
        safety = safety || LibraryBackup::isSafetyBackupName(entry.path().filename().string());
      EXPECT_TRUE(safety);
    }
  }
}

// Killed once a delete for good committed, before its notes' files are gone: the next launch
// removes them before its journal recovery, so that no deleted note comes back as a recovered
// one and none of its folders stays.
TEST_F(RestoreKillTest, NotesAKilledDeleteForGoodTookLeaveNoFilesAndDoNotComeBack) {
  for (const std::string entry : {"deletePermanently", "deleteFromTrash", "emptyTrash"}) {
    const fs::path root = temp_.path() / entry;
    const AppPaths paths{root / "Library"};
    const std::vector<std::string> deleted = {noteId(10), noteId(11)};
    {
      fs::create_directories(root);
      Launch launch(root);
      launch.environment->database().write([&](Connection& c) {
        NoteRows::insertNote(c, noteId(1), "Kept\n", launch.clock.now(), std::nullopt);
        for (const std::string& id : deleted)
          NoteRows::insertNote(c, id, "Mine\n", launch.clock.now(), std::nullopt);
      });
      launch.environment->store().trash(deleted, launch.clock.now());
      for (const std::string& id : deleted) {
        test::putBytes(paths.attachmentsURL() / id / "photo.png", "picture");
        test::putBytes(paths.thumbnailsURL() / id / "photo.png", "thumbnail");
      }
    }
    // The base an editor writes ahead of its first edit, left by a crash: without its note it is
    // what the journal recovery recovers.
    for (const std::string& id : deleted) {
      test::putBytes(paths.journalURL() / (id + ".base"), JournalBase(1, "Mine").encode());
      test::putBytes(paths.journalURL() / (id + ".jsonl"), "");
    }
    auto child = test::ChildProcess::start("deleteForGoodThenKilled", {root.string(), entry});
    char byte = 0;
    ASSERT_TRUE(child.read(&byte, 1)) << entry;
    ASSERT_EQ(byte, 'C') << entry;
    child.kill();
    child.wait();

    Launch next(root);
    EXPECT_EQ(test::textColumn(next.environment->database(), "SELECT id FROM note"),
              std::vector<std::string>{noteId(1)})
        << entry;
    EXPECT_TRUE(next.environment->recoveredSingleJournals().empty()) << entry;
    for (const std::string& id : deleted) {
      for (const fs::path& left :
           {paths.attachmentsURL() / id, paths.thumbnailsURL() / id,
            paths.journalURL() / (id + ".base"), paths.journalURL() / (id + ".jsonl")})
        EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << entry << ": " << left;
    }
  }
}

// Killed once a replace-all committed, before the files of the notes it dropped are gone: the
// next launch removes them before its journal recovery, so that no dropped note comes back as a
// recovered one from the journal its editor left, and none of its folders stays.
TEST_F(RestoreKillTest, TheNotesAKilledReplaceAllDroppedLeaveNoFilesAndDoNotComeBack) {
  for (const std::string point : {"replaced", "after"}) {
    const fs::path root = temp_.path() / point;
    const fs::path file = root / "backup.kivonotes-backup";
    const AppPaths paths{root / "Library"};
    std::set<std::string> restored;
    const std::vector<std::string> dropped = {noteId(10), noteId(11)};
    {
      fs::create_directories(root);
      test::BackupSource source(root / "Source");
      for (int n = 1; n <= 3; ++n) {
        source.insert(noteId(n), "Backed up\n");
        restored.insert(noteId(n));
      }
      source.write(file);
      Launch launch(root);
      for (const std::string& id : dropped) {
        launch.environment->database().write([&](Connection& c) {
          return NoteRows::insertNote(c, id, "Mine\n", launch.clock.now(), std::nullopt);
        });
        test::putBytes(paths.attachmentsURL() / id / "photo.png", "picture");
        test::putBytes(paths.thumbnailsURL() / id / "photo.png", "thumbnail");
      }
    }
    // The base an editor writes ahead of its first edit, left by a crash: no pending edit, so
    // the restore goes ahead; without its note it is what the journal recovery recovers.
    for (const std::string& id : dropped) {
      test::putBytes(paths.journalURL() / (id + ".base"), JournalBase(1, "Mine").encode());
      test::putBytes(paths.journalURL() / (id + ".jsonl"), "");
    }
    auto child =
        test::ChildProcess::start("restoreThroughTheModel", {root.string(), file.string(), point});
    char byte = 0;
    ASSERT_TRUE(child.read(&byte, 1)) << point;
    ASSERT_EQ(byte, 'S');
    ASSERT_TRUE(child.read(&byte, 1)) << point;
    ASSERT_EQ(byte, point == "after" ? 'C' : 'P') << point;
    child.kill();
    child.wait();

    Launch next(root);
    EXPECT_EQ(next.noteIds(), restored) << point;
    EXPECT_TRUE(next.environment->recoveredSingleJournals().empty()) << point;
    for (const std::string& id : dropped) {
      for (const fs::path& left :
           {paths.attachmentsURL() / id, paths.thumbnailsURL() / id,
            paths.journalURL() / (id + ".base"), paths.journalURL() / (id + ".jsonl")})
        EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << point << ": " << left;
    }
    EXPECT_EQ(test::textColumn(next.environment->database(),
                               "SELECT COUNT(*) FROM sync_import_cleanup"),
              std::vector<std::string>{"0"})
        << point;
  }
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// A backup killed while it writes its archive, or with its checked file not yet in place, leaves
// a copy of the library hidden in the folder the user chose; the next launch removes it, and
// nothing of the user's.
TEST_F(RestoreKillTest, WhatAKilledBackupLeftIsGoneOnceTheLibraryLaunchesAgain) {
  for (const std::string point : {"archive", "partial"}) {
    const fs::path root = temp_.path() / point;
    const fs::path chosen = root / "Chosen";
    fs::create_directories(chosen);
    test::putBytes(chosen / "mine.txt", "mine");
    {
      Launch launch(root);
      launch.environment->database().write([&](Connection& c) {
        return NoteRows::insertNote(c, noteId(1), "Backed up\n", launch.clock.now(), std::nullopt);
      });
    }
    auto child = test::ChildProcess::start(
        "backupThroughTheModel",
        {root.string(), (chosen / "Backup.kivonotes-backup").string(), point});
    char byte = 0;
    ASSERT_TRUE(child.read(&byte, 1)) << point;
    ASSERT_EQ(byte, 'W');
    EXPECT_GT(test::treeSnapshot(chosen).size(), 1u) << point << ": nothing written yet";
    child.kill();
    child.wait();

    Launch next(root);
    EXPECT_EQ(test::treeSnapshot(chosen),
              (std::map<std::string, std::string>{{"mine.txt", "mine"}}))
        << point;
  }
}

}  // namespace
}  // namespace kivo
