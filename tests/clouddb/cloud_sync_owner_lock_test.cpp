#include "clouddb/cloud_sync_owner_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/child_process.h"
#include "test_support/error_of.h"
#include "test_support/run_process.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::errorOf;
using Failure = CloudSyncOwnerLock::Failure;

// Takes the lock on the folder `args[0]`, reports it and holds it until killed.
KIVO_CHILD_ROUTINE(holdOwnerLock) {
  auto lock = CloudSyncOwnerLock::acquire(args.at(0));
  const char held = 'h';
  if (::write(reportFd, &held, 1) != 1) return 3;
  test::waitForParentToRelease();
  return 0;
}

std::string modeOf(const fs::path& file) {
  return test::runProcess("/usr/bin/stat", {"-c", "%a", file.string()}).out;
}

TEST(CloudSyncOwnerLock, AnotherProcessHoldsTheLockUntilItDies) {
  test::TempDir dir;
  const fs::path library = dir.path() / "Library";
  ChildProcess child = ChildProcess::start("holdOwnerLock", {library.string()});
  char held = 0;
  ASSERT_TRUE(child.read(&held, 1));

  auto refused = errorOf<Failure>([&] { CloudSyncOwnerLock::acquire(library); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Failure::ownedElsewhere());

  child.kill();
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto lock = CloudSyncOwnerLock::acquire(library);
  EXPECT_TRUE(lock->isHeld());
  const fs::path file = library / "CloudSyncOwner.lock";
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(modeOf(file), "600\n");
}

TEST(CloudSyncOwnerLock, ASecondDescriptionInTheSameProcessIsRefusedUntilRelease) {
  test::TempDir dir;
  const fs::path library = dir.path() / "new" / "folder";
  auto first = CloudSyncOwnerLock::acquire(library);
  EXPECT_TRUE(fs::is_directory(library));
  EXPECT_EQ(errorOf<Failure>([&] { CloudSyncOwnerLock::acquire(library); }),
            Failure::ownedElsewhere());

  first->release();
  EXPECT_FALSE(first->isHeld());
  first->release();
  EXPECT_FALSE(first->isHeld());
  auto second = CloudSyncOwnerLock::acquire(library);
  EXPECT_TRUE(second->isHeld());
  second.reset();
  // Dropping the object released it too.
  EXPECT_NO_THROW(CloudSyncOwnerLock::acquire(library));
}

TEST(CloudSyncOwnerLock, ALinkInPlaceOfTheLockFileIsNeverFollowed) {
  test::TempDir dir;
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "CloudSyncOwner.lock");
  EXPECT_EQ(errorOf<Failure>([&] { CloudSyncOwnerLock::acquire(dir.path()); }),
            Failure::cannotOpen(ELOOP));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(CloudSyncOwnerLock, AFolderWithoutWriteAccessIsCannotOpenWithItsErrno) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  test::TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(errorOf<Failure>([&] { CloudSyncOwnerLock::acquire(locked); }),
            Failure::cannotOpen(EACCES));
}

}  // namespace
}  // namespace kivo
