#include <gtest/gtest.h>

#include "foundation/durable_file.h"
#include "journal/edit_journal.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

using namespace kivo;
namespace fs = std::filesystem;

// The journal folder itself must be a folder: a link in its place is refused at open, so no
// journal elsewhere is cut, appended to or emptied through it.
TEST(JournalFolderLink, OpeningThroughALinkedFolderIsRefused) {
  test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  // A journal whose last line has no line end, as a torn tail would look.
  test::linkToOutsideFolder(dir.path() / "Library" / "Journal", outside, {"N.jsonl", "N.base"});
  const auto before = test::treeSnapshot(outside);
  try {
    EditJournal journal(dir.path() / "Library" / "Journal", "N");
    ADD_FAILURE() << "a linked journal folder was opened";
  } catch (const FileError& error) {
    EXPECT_EQ(error.code(), ELOOP);
  }
  EXPECT_EQ(test::treeSnapshot(outside), before);
}
