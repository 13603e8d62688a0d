#include "foundation/durable_remove.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/durable_file.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The folder is synced once the name is gone from it, which is what makes the removal last
// through a crash; the live sync works on a real folder too.
TEST(DurableRemove, TheFolderIsSyncedAfterTheFileIsGone) {
  test::TempDir dir;
  const fs::path file = dir.path() / "intent.json";
  writeFileDurably(file, "{}");
  writeFileDurably(dir.path() / "other", "kept");
  std::vector<fs::path> synced;
  bool goneWhenSynced = false;
  EXPECT_TRUE(removeFileDurably(file, [&](const fs::path& folder) {
    synced.push_back(folder);
    goneWhenSynced = !pathExistsNoFollow(file);
  }));
  EXPECT_EQ(synced, std::vector<fs::path>{dir.path()});
  EXPECT_TRUE(goneWhenSynced);
  EXPECT_TRUE(fs::exists(dir.path() / "other"));

  writeFileDurably(file, "{}");
  EXPECT_TRUE(removeFileDurably(file));
  EXPECT_FALSE(pathExistsNoFollow(file));
}

// Nothing there is no removal and no sync; anything else the unlink refuses is its error, with
// the path, and nothing synced either.
TEST(DurableRemove, AMissingFileIsReportedAndARefusedOneIsAnError) {
  test::TempDir dir;
  int syncs = 0;
  const auto countSyncs = [&](const fs::path&) { ++syncs; };
  EXPECT_FALSE(removeFileDurably(dir.path() / "missing", countSyncs));
  EXPECT_FALSE(removeFileDurably(dir.path() / "no-folder" / "missing", countSyncs));

  fs::create_directory(dir.path() / "folder");
  writeFileDurably(dir.path() / "folder" / "inside", "x");
  const auto error =
      test::errorOf<FileError>([&] { removeFileDurably(dir.path() / "folder", countSyncs); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "remove");
  EXPECT_EQ(error->path(), dir.path() / "folder");
  EXPECT_EQ(error->code(), EISDIR);
  EXPECT_EQ(syncs, 0);
  EXPECT_TRUE(fs::exists(dir.path() / "folder" / "inside"));

  // A link is removed itself, never what it points at.
  fs::create_symlink(dir.path() / "folder" / "inside", dir.path() / "link");
  EXPECT_TRUE(removeFileDurably(dir.path() / "link", countSyncs));
  EXPECT_FALSE(pathExistsNoFollow(dir.path() / "link"));
  EXPECT_TRUE(fs::exists(dir.path() / "folder" / "inside"));
  EXPECT_EQ(syncs, 1);
}

// A folder that cannot be synced fails the removal with the sync's own error, so the caller
// reports it as it always has; the file is gone all the same.
TEST(DurableRemove, AFailedFolderSyncIsTheCallersError) {
  test::TempDir dir;
  const fs::path file = dir.path() / "marker";
  writeFileDurably(file, "x");
  const auto error = test::errorOf<FileError>([&] {
    removeFileDurably(file,
                      [](const fs::path& folder) { throw FileError("fsync folder", folder, EIO); });
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "fsync folder");
  EXPECT_EQ(error->path(), dir.path());
  EXPECT_EQ(error->code(), EIO);
  EXPECT_FALSE(pathExistsNoFollow(file));
}

}  // namespace
}  // namespace kivo
