// A folder held open keeps naming the folder it opened: a link swapped into its place later is
// never followed, a link in a folder's place is refused at open, and a tree removal removes
// links inside it without entering them.
#include "foundation/folder_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::putBytes;

TEST(FolderHandle, EveryCallStaysInTheFolderItOpened) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "Journal";
  const fs::path outside = dir.path() / "outside";
  putBytes(folder / "a", "mine");
  putBytes(outside / "a", "theirs");
  const FolderHandle handle = FolderHandle::open(folder);
  fs::rename(folder, dir.path() / "Journal.real");
  fs::create_directory_symlink(outside, folder);

  auto created = handle.createExclusive("b", O_WRONLY, 0600);
  ASSERT_TRUE(created.has_value());
  writeAllBytes(created->get(), "new", folder / "b");
  EXPECT_FALSE(handle.createExclusive("b", O_WRONLY, 0600).has_value());
  EXPECT_EQ(handle.readFileIfExists("a"), "mine");
  EXPECT_TRUE(handle.renameExclusive("b", handle, "c"));
  EXPECT_FALSE(handle.renameExclusive("a", handle, "c"));
  handle.rename("c", handle, "a");
  EXPECT_TRUE(handle.removeFile("a"));
  EXPECT_FALSE(handle.exists("a"));
  EXPECT_EQ(test::treeSnapshot(outside), (std::map<std::string, std::string>{{"a", "theirs"}}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "Journal.real"));

  // Opened again by name, the link is refused.
  for (const auto& open : std::vector<std::function<void()>>{
           [&] { FolderHandle::open(folder); },
           [&] { FolderHandle::open(dir.path()).child("Journal"); },
       }) {
    try {
      open();
      ADD_FAILURE() << "a link was opened as a folder";
    } catch (const FileError& error) {
      EXPECT_EQ(error.code(), ELOOP);
    }
  }
}

TEST(FolderHandle, ATreeRemovalRemovesLinksWithoutEnteringThem) {
  test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  putBytes(outside / "keep", "theirs");
  putBytes(dir.path() / "tree" / "n" / "deep" / "file", "x");
  fs::create_directory_symlink(outside, dir.path() / "tree" / "n" / "link");
  const FolderHandle tree = FolderHandle::open(dir.path() / "tree");
  EXPECT_TRUE(tree.removeTree("n"));
  EXPECT_FALSE(tree.removeTree("n"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "tree"));
  EXPECT_EQ(bytesOf(outside / "keep"), "theirs");
}

}  // namespace
}  // namespace kivo
