// The journal folder swapped for a link after the journal was opened: every later write, base,
// set-aside and removal is refused or stays in the real folder; nothing reaches the link's
// target.
#include <gtest/gtest.h>

#include "foundation/durable_file.h"
#include "journal/edit_journal.h"
#include "test_support/file_bytes.h"
#include "test_support/journal_test_support.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

TEST(JournalFolderSwap, ALinkSwappedInAfterOpeningIsNeverFollowed) {
  const std::vector<std::pair<const char*, std::function<void(EditJournal&)>>> steps = {
      {"base write", [](EditJournal& j) { j.writeBase(JournalBase(2, "x")); }},
      {"reset", [](EditJournal& j) { j.reset(); }},
      {"set aside", [](EditJournal& j) { j.setAside(); }},
      {"reopen",
       [](EditJournal& j) {
         j.close();
         EditJournal again(j.fileURL().parent_path(), "n1");
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    TempDir temp;
    const fs::path folder = temp.path() / "Library" / "Journal";
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    putBytes(outside / "n1.base", "theirs");
    EditJournal journal(folder, "n1");
    journal.writeBase(JournalBase(1, ""));
    journal.append(insertion("t1", 0, "x"));

    fs::rename(folder, temp.path() / "Library" / "Journal.real");
    fs::create_directory_symlink(outside, folder);
    try {
      step(journal);
    } catch (const FileError& error) {
      EXPECT_EQ(error.code(), ELOOP) << error.what();
    }
    EXPECT_EQ(treeSnapshot(outside), (std::map<std::string, std::string>{{"n1.base", "theirs"}}));
  }
}
