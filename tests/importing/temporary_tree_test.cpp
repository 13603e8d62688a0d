// Removal of work folders: everything goes that can go, links are never followed.
#include "importing/temporary_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "foundation/durable_file.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::putBytes;
using test::treeSnapshot;

// A file name that is not UTF-8: listed with U+FFFD, so it cannot be removed by that name.
const std::string kInvalidName = "bad\xFFname";

// The returned optional holds a warning text, so std::nullopt means success. The empty snapshot
// shows that no missing parent was created on the way.
TEST(TemporaryTreeTest, NothingToRemoveIsNoWarning) {
  test::TempDir dir;
  EXPECT_EQ(TemporaryTree::remove(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(TemporaryTree::remove(dir.path() / "no" / "parent"), std::nullopt);
  EXPECT_EQ(treeSnapshot(dir.path()), (std::map<std::string, std::string>{}));
}

// Here work/sub/.. resolves to work itself, so following the path would take the whole tree. The
// warning quotes the path as it was passed, dots included, not a resolved form.
TEST(TemporaryTreeTest, APathEndingInADotEntryIsRefusedWithoutRemovingAnything) {
  test::TempDir dir;
  putBytes(dir.path() / "work" / "sub" / "x.md", "x");
  const auto before = treeSnapshot(dir.path());
  for (const fs::path& path : {dir.path() / "work" / ".", dir.path() / "work" / "sub" / ".."}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(TemporaryTree::remove(path),
              "temporary files could not be removed (" + path.string() + ")");
    EXPECT_EQ(treeSnapshot(dir.path()), before);
  }
}

// Mode 0500 takes away write permission, and deleting an entry needs that permission on the folder
// holding it, so remove has to unlock locked and inner before it can empty them.
TEST(TemporaryTreeTest, RemovesLockedFoldersAndLinksWithoutTouchingTheirTargets) {
  test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  putBytes(outside / "keep.md", "keep");
  const fs::path tree = dir.path() / "morvelin-notion-1";
  putBytes(tree / "locked" / "inner" / "x.md", "x");
  putBytes(tree / "locked" / "y.md", "y");
  fs::create_directory_symlink(outside, tree / "link");
  fs::create_directory_symlink(outside, tree / "locked" / "link");
  fs::create_symlink(dir.path() / "nowhere", tree / "dangling");
  ::chmod((tree / "locked" / "inner").c_str(), 0500);
  ::chmod((tree / "locked").c_str(), 0500);
  const fs::path topLink = dir.path() / "top-link";
  fs::create_directory_symlink(outside, topLink);

  EXPECT_EQ(TemporaryTree::remove(tree), std::nullopt);
  // With a trailing slash, POSIX resolves the link to outside, so the slash must be dropped for
  // the link itself to go.
  EXPECT_EQ(TemporaryTree::remove(topLink.string() + "/"), std::nullopt);
  EXPECT_EQ(treeSnapshot(dir.path()), (std::map<std::string, std::string>{
                                          {"outside", "<folder>"}, {"outside/keep.md", "keep"}}));
}

// A failure does not end the walk: sibling.md beside the stuck file, other.md one level up and the
// separate branch folder still go. Then b, a and work stay, because a folder that holds something
// cannot be removed. The one warning names the root, not the stuck file.
TEST(TemporaryTreeTest, OneItemThatCannotGoLeavesOnlyItAndTheFoldersAboveIt) {
  test::TempDir dir;
  const fs::path tree = dir.path() / "work";
  putBytes(tree / "a" / "b" / kInvalidName, "stuck");
  putBytes(tree / "a" / "b" / "sibling.md", "s");
  putBytes(tree / "a" / "other.md", "o");
  putBytes(tree / "branch" / "c.md", "c");

  const auto warning = TemporaryTree::remove(tree);
  EXPECT_EQ(warning, "temporary files could not be removed (" + tree.string() + ")");
  EXPECT_EQ(treeSnapshot(dir.path()),
            (std::map<std::string, std::string>{{"work", "<folder>"},
                                                {"work/a", "<folder>"},
                                                {"work/a/b", "<folder>"},
                                                {"work/a/b/" + kInvalidName, "stuck"}}));
}

TEST(TemporaryTreeTest, ListsNamesWithoutDotEntriesAndLeavesTheDescriptorUsable) {
  test::TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  EXPECT_TRUE(TemporaryTree::list(folder.get()).empty());

  putBytes(dir.path() / "one.md", "1");
  putBytes(dir.path() / ".hidden", "h");
  putBytes(dir.path() / kInvalidName, "x");
  fs::create_directory(dir.path() / "sub");
  // The descriptor keeps a read position, so list has to start at the first entry again for the
  // second call to agree.
  auto first = TemporaryTree::list(folder.get());
  auto second = TemporaryTree::list(folder.get());
  EXPECT_EQ(first, second);
  std::sort(first.begin(), first.end());
  // The single byte 0xFF comes back as EF BF BD, which is U+FFFD in UTF-8.
  EXPECT_EQ(first, (std::vector<std::string>{".hidden", "bad\xEF\xBF\xBDname", "one.md", "sub"}));
  // fstat fails on a closed descriptor, so this proves that list did not close the one it was
  // lent.
  struct stat status;
  EXPECT_EQ(::fstat(folder.get(), &status), 0);

  const auto failure =
      test::errorOf<TemporaryTree::ListingFailure>([&] { TemporaryTree::list(-1); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), EBADF);
}

}  // namespace
}  // namespace kivo
