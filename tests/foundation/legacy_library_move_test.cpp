#include "foundation/legacy_library_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "foundation/app_paths.h"
#include "foundation/app_socket.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "test_support/pipe_read.h"
#include "test_support/temp_dir.h"

using namespace kivo;
namespace fs = std::filesystem;
using MoveKind = LegacyLibraryMove::Kind;

namespace {

// A data folder with room for "Kivo Notes" and "Morvelin"; lock waits are recorded, not slept.
struct LegacyFixture {
  test::TempDir dir;
  fs::path newFolder = dir.path() / "Kivo Notes";
  fs::path oldFolder = dir.path() / "Morvelin";
  fs::path oldLock = oldFolder / "app.sock.lock";
  std::vector<std::chrono::milliseconds> waits;
  LockWait wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };

  void makeOldLibrary() {
    fs::create_directory(oldFolder);
    std::ofstream(oldFolder / "Morvelin.sqlite") << "db";
  }
  LegacyLibraryMove move(const RenameFunction& rename = exclusiveRename) {
    return AppPaths::moveLegacyLibrary(newFolder, rename, wait);
  }
  fs::path opened(const LegacyLibraryMove& outcome) {
    return AppPaths::pathsAfterMove(newFolder, outcome).root;
  }
};

// Holds an flock on `path` through an open file description of its own, as another copy would.
struct ForeignLock {
  int fd;
  explicit ForeignLock(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    ::fchmod(fd, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~ForeignLock() { ::close(fd); }
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

}  // namespace

TEST(LegacyLibraryMove, RenamesTheOnlyOldFolderAndTakesItsLockAlong) {
  LegacyFixture f;
  f.makeOldLibrary();
  ScopedLogCapture log;
  auto outcome = f.move();
  EXPECT_EQ(outcome, LegacyLibraryMove::of(MoveKind::moved));
  EXPECT_EQ(f.opened(outcome), f.newFolder);
  EXPECT_EQ(readFileIfExists(f.newFolder / "Morvelin.sqlite"), "db");
  EXPECT_FALSE(fs::exists(f.oldFolder));
  EXPECT_EQ(modeOf(f.newFolder / "app.sock.lock") & 07777, 0600u);
  EXPECT_EQ(log.count(LogLevel::notice, "library folder moved from the old name to the new one"),
            1u);
  // The lock was released: a fresh probe gets it at once.
  auto probe = acquireSocketLockFile(f.newFolder / "app.sock.lock", f.wait);
  EXPECT_EQ(probe.kind, SocketLockProbe::Kind::locked);
  EXPECT_TRUE(f.waits.empty());
}

TEST(LegacyLibraryMove, LeavesFoldersAloneWhenThereIsNothingSafeToMove) {
  struct Case {
    const char* name;
    std::function<void(LegacyFixture&)> setUp;
    MoveKind expected;
    bool opensOld;
  } cases[] = {
      {"no old folder", [](LegacyFixture&) {}, MoveKind::notNeeded, false},
      {"old name is a file", [](LegacyFixture& f) { std::ofstream(f.oldFolder) << "x"; },
       MoveKind::notNeeded, false},
      {"both folders exist",
       [](LegacyFixture& f) {
         f.makeOldLibrary();
         fs::create_directory(f.newFolder);
       },
       MoveKind::newFolderExists, false},
      {"dangling link at the new name",
       [](LegacyFixture& f) {
         f.makeOldLibrary();
         fs::create_symlink(f.dir.path() / "nowhere", f.newFolder);
       },
       MoveKind::newFolderExists, false},
      {"prepared recovery selection",
       [](LegacyFixture& f) {
         f.makeOldLibrary();
         std::ofstream(f.oldFolder / ".prepared-recovery-library.json") << "{}";
       },
       MoveKind::keptBecauseOfRecoverySelection, true},
      {"active recovery selection as a dangling link",
       [](LegacyFixture& f) {
         f.makeOldLibrary();
         fs::create_symlink("/nowhere", f.oldFolder / ".active-recovery-library.json");
       },
       MoveKind::keptBecauseOfRecoverySelection, true},
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    c.setUp(f);
    auto outcome = f.move();
    EXPECT_EQ(outcome, LegacyLibraryMove::of(c.expected)) << c.name;
    EXPECT_EQ(f.opened(outcome), c.opensOld ? f.oldFolder : f.newFolder) << c.name;
    if (c.expected != MoveKind::notNeeded) {
      EXPECT_EQ(readFileIfExists(f.oldFolder / "Morvelin.sqlite"), "db") << c.name;
    }
  }

  // The development folder and other names never have an old folder to move.
  LegacyFixture f;
  f.makeOldLibrary();
  EXPECT_EQ(AppPaths::moveLegacyLibrary(f.dir.path() / "Kivo Notes Dev", exclusiveRename, f.wait),
            LegacyLibraryMove::of(MoveKind::notNeeded));
  EXPECT_TRUE(fs::is_directory(f.oldFolder));
}

TEST(LegacyLibraryMove, KeepsTheOldFolderWhileAnotherCopyHoldsItsLock) {
  LegacyFixture f;
  f.makeOldLibrary();
  ForeignLock other(f.oldLock);
  auto outcome = f.move();
  EXPECT_EQ(outcome, LegacyLibraryMove::of(MoveKind::keptBecauseAnotherInstanceRuns));
  EXPECT_EQ(f.opened(outcome), f.oldFolder);
  EXPECT_FALSE(fs::exists(f.newFolder));
  // Six attempts, 40 ms apart: five waits, 200 ms at most.
  EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(40)));
}

TEST(LegacyLibraryMove, KeepsTheOldFolderWhenTheLockIsHeldByAChildProcess) {
  LegacyFixture f;
  f.makeOldLibrary();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(f.oldLock.c_str(), O_RDWR | O_CREAT, 0600);
    ::fchmod(fd, 0600);
    ::flock(fd, LOCK_EX);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte;
  ::close(ready[1]);
  ASSERT_TRUE(test::readWithDeadline(ready[0], &byte, 1));
  auto outcome = f.move();
  (void)!::write(release[1], &byte, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], release[0], release[1]}) ::close(fd);

  EXPECT_EQ(outcome, LegacyLibraryMove::of(MoveKind::keptBecauseAnotherInstanceRuns));
  EXPECT_EQ(f.opened(outcome), f.oldFolder);
  // Once that copy has quit, the next launch moves the folder.
  EXPECT_EQ(f.move(), LegacyLibraryMove::of(MoveKind::moved));
}

TEST(LegacyLibraryMove, RefusesALockFileItCannotTrust) {
  const std::string refusal(kLockFileRefusal);
  struct Case {
    const char* name;
    std::function<void(LegacyFixture&)> plant;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"mode 0644",
       [](LegacyFixture& f) {
         std::ofstream(f.oldLock) << "";
         fs::permissions(f.oldLock, fs::perms(0644));
       },
       refusal},
      {"mode 0700",
       [](LegacyFixture& f) {
         std::ofstream(f.oldLock) << "";
         fs::permissions(f.oldLock, fs::perms(0700));
       },
       refusal},
      {"a folder", [](LegacyFixture& f) { fs::create_directory(f.oldLock); },
       std::strerror(EISDIR)},
      {"a fifo", [](LegacyFixture& f) { ::mkfifo(f.oldLock.c_str(), 0600); }, refusal},
      {"a link to a 0600 file",
       [](LegacyFixture& f) {
         std::ofstream(f.dir.path() / "elsewhere") << "";
         fs::permissions(f.dir.path() / "elsewhere", fs::perms(0600));
         fs::create_symlink(f.dir.path() / "elsewhere", f.oldLock);
       },
       std::strerror(ELOOP)},
  };
  if (::getuid() == 0) {
    cases.push_back({"owned by another user",
                     [](LegacyFixture& f) {
                       std::ofstream(f.oldLock) << "";
                       fs::permissions(f.oldLock, fs::perms(0600));
                       ASSERT_EQ(::chown(f.oldLock.c_str(), 65534, 65534), 0);
                     },
                     refusal});
  }
  for (const auto& c : cases) {
    LegacyFixture f;
    f.makeOldLibrary();
    c.plant(f);
    mode_t before = modeOf(f.oldLock);
    ScopedLogCapture log;
    auto outcome = f.move();
    EXPECT_EQ(outcome, LegacyLibraryMove::failed(c.reason)) << c.name;
    EXPECT_EQ(f.opened(outcome), f.oldFolder) << c.name;
    EXPECT_EQ(modeOf(f.oldLock), before) << c.name << ": the planted file was changed";
    EXPECT_EQ(log.count(LogLevel::error, "the old folder's lock is unusable (" + c.reason + ")"),
              1u)
        << c.name;
  }
}

TEST(LegacyLibraryMove, FailsWhenTheLockCannotBeFoundFromTheFolder) {
  test::TempDir dir;
  // "<parent>/Morvelin/app.sock" reaches 104 bytes.
  std::size_t base = dir.path().native().size() + 1;
  fs::path parent =
      dir.path() / std::string(104 - base - std::string("/Morvelin/app.sock").size(), 'p');
  fs::create_directories(parent / "Morvelin");
  ASSERT_EQ((parent / "Morvelin" / "app.sock").native().size(), 104u);
  auto outcome = AppPaths::moveLegacyLibrary(parent / "Kivo Notes", exclusiveRename);
  EXPECT_EQ(outcome, LegacyLibraryMove::failed("the socket path is too long to find the lock"));
  EXPECT_EQ(AppPaths::pathsAfterMove(parent / "Kivo Notes", outcome).root, parent / "Morvelin");
}

TEST(LegacyLibraryMove, ClassifiesAFailedRenameByWhatIsOnDiskAfterwards) {
  struct Case {
    const char* name;
    std::function<int(LegacyFixture&, const std::string&, const std::string&)> rename;
    LegacyLibraryMove expected;
    bool opensOld;
  } cases[] = {
      {"new folder appeared first",
       [](LegacyFixture&, const std::string&, const std::string& to) {
         fs::create_directory(to);
         errno = EEXIST;
         return -1;
       },
       LegacyLibraryMove::of(MoveKind::newFolderExists), false},
      {"permission denied",
       [](LegacyFixture&, const std::string&, const std::string&) {
         errno = EACCES;
         return -1;
       },
       LegacyLibraryMove::failed(std::strerror(EACCES)), true},
      {"old folder vanished",
       [](LegacyFixture&, const std::string& from, const std::string&) {
         fs::remove_all(from);
         errno = ENOENT;
         return -1;
       },
       LegacyLibraryMove::of(MoveKind::notNeeded), false},
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    f.makeOldLibrary();
    auto outcome = f.move(
        [&](const std::string& from, const std::string& to) { return c.rename(f, from, to); });
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_EQ(f.opened(outcome), c.opensOld ? f.oldFolder : f.newFolder) << c.name;
  }
}

TEST(SocketLock, CreatesAPrivateLockFileAndReportsBusyWhileHeld) {
  test::TempDir dir;
  fs::path lockPath = dir.path() / "app.sock.lock";
  std::vector<std::chrono::milliseconds> waits;
  LockWait wait = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  mode_t previous = ::umask(077);
  auto first = acquireSocketLockFile(lockPath, wait);
  ::umask(previous);
  ASSERT_EQ(first.kind, SocketLockProbe::Kind::locked) << first.reason;
  EXPECT_TRUE(first.lock.isHeld());
  EXPECT_EQ(modeOf(lockPath) & 07777, 0600u);

  auto second = acquireSocketLockFile(lockPath, wait);
  EXPECT_EQ(second.kind, SocketLockProbe::Kind::busy);
  EXPECT_FALSE(second.lock.isHeld());
  EXPECT_EQ(waits.size(), 5u);

  first.lock.release();
  EXPECT_EQ(acquireSocketLockFile(lockPath, wait).kind, SocketLockProbe::Kind::locked);
}
