// A new library is its owner's alone; a folder that already exists keeps the mode it has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/app_paths.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(LibraryFolderMode, ANewLibraryAndItsFoldersAreTheOwnersOnly) {
  test::TempDir dir;
  const mode_t previous = ::umask(022);
  AppPaths fresh{dir.path() / "data" / "Kivo Notes"};
  fresh.createDirectories();

  AppPaths existing{dir.path() / "Existing"};
  fs::create_directories(existing.root);
  ::chmod(existing.root.c_str(), 0750);
  fs::create_directories(existing.journalURL());
  ::chmod(existing.journalURL().c_str(), 0755);
  existing.createDirectories();
  ::umask(previous);

  struct Case {
    fs::path folder;
    mode_t mode;
  } cases[] = {
      {fresh.root.parent_path(), 0755},  // the user's, made as any folder
      {fresh.root, 0700},
      {fresh.attachmentsURL(), 0700},
      {fresh.journalURL(), 0700},
      {fresh.backupsURL(), 0700},
      {fresh.logsURL(), 0700},
      {fresh.recordingsURL(), 0700},
      {existing.root, 0750},
      {existing.journalURL(), 0755},
      {existing.attachmentsURL(), 0700},
  };
  for (const Case& c : cases) EXPECT_EQ(modeOf(c.folder), c.mode) << c.folder;
}

}  // namespace
}  // namespace kivo
