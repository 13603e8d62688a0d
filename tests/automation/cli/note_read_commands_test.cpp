// list, search, show, tags list and pin list, run as the built tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "automation/cli/tool_library_fixture.h"
#include "foundation/canonical_key.h"

namespace kivo {
namespace {

using test::ProcessResult;
using test::ToolLibraryTest;

class NoteListTest : public ToolLibraryTest {
 protected:
  NoteListTest() {
    add("A1", "Alpha\nsee #work/x", 3);
    add("B2", "Beta\nabout #work", 2);
    add("C3", "Gamma\nat #home", 1);
    add("D4", "Delta archived", 4);
    add("E5", "Epsilon trashed", 5);
    add("F6", "Zeta deleted", 6);
    sql("UPDATE note SET location = 'archive' WHERE id = 'D4'");
    sql("UPDATE note SET location = 'trash' WHERE id = 'E5'");
    sql("UPDATE note SET deletedAt = modifiedAt WHERE id = 'F6'");
  }
};

TEST_F(NoteListTest, CountsPagesAndEmptyResults) {
  const std::int64_t active = *value<std::int64_t>(
      "SELECT COUNT(*) FROM note WHERE deletedAt IS NULL AND location = 'notes'");
  ASSERT_EQ(active, 3);
  expectRuns({
      {{"list", "--count", "--format", "json"}, 0, "{\"count\":3}\n", ""},
      {{"list", "--count", "--format", "csv"}, 0, "count\n3\n", ""},
      // Paging does not apply to a count, and fields are not read for one.
      {{"list", "--count", "--limit", "1", "--offset", "2", "--fields", "nope"}, 0, "3\n", ""},
      {{"list", "--limit", "0", "--count"}, 0, "3\n", ""},
      {{"list", "--offset", "3"}, 0, "", "No notes found.\n"},
      {{"list", "--offset", "3", "--format", "csv"}, 0, "", "No notes found.\n"},
      {{"list", "--offset", "3", "--format", "json"}, 0, "[]\n", ""},
      {{"list", "--limit", "0"}, 0, "", ""},
      {{"list", "--limit", "0", "--format", "json"}, 0, "", ""},
      {{"list", "--fields", "id", "--limit", "1", "--offset", "1"}, 0, "B2\n", ""},
      {{"list", "--location", "all", "--count"}, 0, "5\n", ""},
      {{"list", "--location", "trash", "--fields", "id,location"}, 0, "E5\ttrash\n", ""},
      {{"list", "--limit=-1", "--offset=-1"}, 64, "", "Error: Limit must be non-negative\n"},
      {{"list", "--offset=-1"}, 64, "", "Error: Offset must be non-negative\n"},
      // Options are checked in order: the location before the sort.
      {{"list", "--location", "bin", "--sort", "size"}, 64, "", "Error: Invalid location: bin\n"},
      {{"list", "--fields", "id,size"},
       64,
       "",
       "Error: Unknown field: size (valid: id, title, locked, tags, length, created, modified, "
       "pins, location, todos, done, attachments)\n"},
  });
}

TEST_F(NoteListTest, SortsAndFiltersByTag) {
  expectRuns({
      // Newest first by default.
      {{"list", "--fields", "id"}, 0, "A1\nB2\nC3\n", ""},
      {{"list", "--sort", "title:asc", "--fields", "title"}, 0, "Alpha\nBeta\nGamma\n", ""},
      {{"list", "--sort", "title", "--fields", "title"}, 0, "Gamma\nBeta\nAlpha\n", ""},
      // A tag also lists the notes tagged only below it.
      {{"list", "--tag", "work", "--sort", "title:asc", "--fields", "id"}, 0, "A1\nB2\n", ""},
      {{"list", "--tag", " #WORK/x# ", "--fields", "id"}, 0, "A1\n", ""},
      {{"list", "--tag", "wor", "--fields", "id"}, 0, "", "No notes found.\n"},
      // Nothing but "#" signs and spaces: no filter.
      {{"list", "--tag", "## ", "--fields", "id"}, 0, "A1\nB2\nC3\n", ""},
      {{"list", "--tag", "home", "--fields", "id,title,tags,length", "--format", "csv"},
       0,
       "id,title,tags,length\nC3,Gamma,#home,14\n",
       ""},
      {{"list", "--tag", "work/x", "--fields", "id,tags,locked", "--format", "json"},
       0,
       "[{\"id\":\"A1\",\"tags\":[\"#work\",\"#work/x\"],\"locked\":\"no\"}]\n",
       ""},
  });
}

TEST_F(NoteListTest, ContentIsPrintedOnlyWhenNamedAndNeverForALockedNote) {
  sql("UPDATE note SET isLocked = 1 WHERE id = 'B2'");
  expectRuns({
      {{"list", "--fields", "all", "--tag", "home", "--format", "json"},
       0,
       "[{\"id\":\"C3\",\"title\":\"Gamma\",\"locked\":\"no\",\"tags\":[\"#home\"],\"length\":14,"
       "\"created\":\"2025-12-06T05:47:40Z\",\"modified\":\"2025-12-06T05:47:40Z\",\"pins\":[],"
       "\"location\":\"notes\",\"todos\":0,\"done\":0,\"attachments\":[]}]\n",
       ""},
      {{"list", "--fields", "id,content"},
       0,
       "A1\tAlpha\\nsee #work/x\nB2\t\nC3\tGamma\\nat #home\n",
       ""},
  });
}

// Long listings are read, parsed and printed a batch at a time on more than one thread.
class LongListingTest : public ToolLibraryTest {
 protected:
  static constexpr int kNotes = 4500;
  LongListingTest() {
    sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "INSERT INTO note (id, text, title, createdAt, modifiedAt) "
        "SELECT printf('N%04d', i), printf('Note %d\n#t%d and #t%d/sub', i, i % 7, i % 3), "
        "printf('Note %04d', i), '2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000' FROM n",
        kNotes);
    sql("UPDATE note SET isLocked = 1 WHERE id = 'N3001'");
  }
  static std::string expected(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "N%04d", i);
      std::string tags = "#t" + std::to_string(i % 3) + ",#t" + std::to_string(i % 3) + "/sub";
      if (i % 7 != i % 3) {
        const std::string other = "#t" + std::to_string(i % 7);
        tags = i % 7 < i % 3 ? other + "," + tags : tags + "," + other;
      }
      out += std::string(id) + "\t" + (i == 3001 ? "" : tags) + "\n";
    }
    return out;
  }
};

TEST_F(LongListingTest, EveryRowInOrderAcrossBatches) {
  const ProcessResult all = run({"list", "--sort", "title:asc", "--fields", "id,tags"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, expected(0, kNotes));
  const ProcessResult page =
      run({"list", "--sort", "title:asc", "--fields", "id,tags", "--offset", "1999", "-n", "2"});
  EXPECT_EQ(page.out, expected(1999, 2001));
}

// Each batch shows the tags as the tag table has them: a display of its own, a key stored as
// a blob, a key without a row.
TEST_F(LongListingTest, EveryBatchShowsTagsAsTheTagTableHasThem) {
  sql("INSERT INTO tag (id, pathKey, displayPath) VALUES ('one', ?, 'T1'), "
      "('sub', CAST(? AS BLOB), 'T2/Sub')",
      CanonicalKey::make("t1"), CanonicalKey::make("t2/sub"));
  std::string out;
  for (int i = 0; i < kNotes; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "N%04d", i);
    std::vector<std::string> tags;
    for (const std::string& tag :
         {"t" + std::to_string(i % 3), "t" + std::to_string(i % 3) + "/sub",
          "t" + std::to_string(i % 7)}) {
      const std::string shown = tag == "t1" ? "T1" : tag == "t2/sub" ? "T2/Sub" : tag;
      if (std::find(tags.begin(), tags.end(), shown) == tags.end()) tags.push_back(shown);
    }
    std::sort(tags.begin(), tags.end());
    std::string cell;
    for (const std::string& tag : tags) cell += (cell.empty() ? "#" : ",#") + tag;
    out += std::string(id) + "\t" + (i == 3001 ? "" : cell) + "\n";
  }
  const ProcessResult all = run({"list", "--sort", "title:asc", "--fields", "id,tags"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, out);
}

TEST_F(LongListingTest, ARowThatCannotBeReadFailsTheListingWithNothingPrinted) {
  // Far enough in that the batches before it are already being parsed elsewhere.
  sql("UPDATE note SET modifiedAt = 'not a date' WHERE id = 'N4321'");
  const ProcessResult result = run({"list", "--sort", "title:asc", "--fields", "id,tags"});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Error:"), std::string::npos) << result.err;
}

class NoteSearchTest : public ToolLibraryTest {
 protected:
  NoteSearchTest() {
    for (int i = 0; i < 7; ++i)
      add("W" + std::to_string(i), "Water " + std::to_string(i) + "\nwater and more water", i);
    add("X1", "Dry land", 10);
  }
};

TEST_F(NoteSearchTest, TheQueryComesFromOnePlace) {
  expectRuns({
      {{"search", "water", "--query", "water"},
       64,
       "",
       "Error: Specify the query as a positional argument or --query, not both\n"},
      {{"search", ""}, 64, "", "Error: Query is required\n"},
      {{"search"}, 64, "", "Error: Query is required\n"},
      {{"search", "--query", ""}, 64, "", "Error: Query is required\n"},
      // The query is checked before the paging options.
      {{"search", "--limit=-1"}, 64, "", "Error: Query is required\n"},
      {{"search", "water", "--count", "--limit", "5"}, 0, "7\n", ""},
      {{"search", "--query", "land", "--format", "json", "--fields", "id,matches"},
       0,
       "[{\"id\":\"X1\",\"matches\":1}]\n",
       ""},
      {{"search", "water", "--limit", "2", "--offset", "1", "--fields", "id,matches"},
       0,
       "W5\t3\nW4\t3\n",
       ""},
      {{"search", "nothing-like-it"}, 0, "", "No notes found.\n"},
      {{"search", "water", "--limit", "0"}, 0, "", ""},
  });
}

TEST_F(NoteSearchTest, QueryTextNeverBecomesSQL) {
  const std::int64_t before = *value<std::int64_t>("SELECT COUNT(*) FROM note");
  for (const std::string query :
       {"'); DROP TABLE note;--", "\" OR 1=1 --", "water'); DELETE FROM note; --", "%_\\"}) {
    SCOPED_TRACE(query);
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"search", query}, {"search", "--query", query, "--count"}}) {
      const auto result = run(arguments);
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
  EXPECT_EQ(*value<std::int64_t>("SELECT COUNT(*) FROM note"), before);
}

class NoteShowTest : public ToolLibraryTest {
 protected:
  NoteShowTest() {
    add("K1", "Kept secret\nthe launch code is 0000 #vault", 1);
    add("P2", "Projects\nnote #work/projects #my tag#", 2);
    add("G3", "Pinned everywhere\n#home", 3);
    add("T4", "Only archived #attic", 4);
    sql("UPDATE note SET location = 'archive' WHERE id = 'T4'");
    sql("UPDATE note SET isLocked = 1, isPinnedGlobal = 1 WHERE id = 'K1'");
    sql("UPDATE note SET isPinnedGlobal = 1 WHERE id = 'G3'");
    sql("INSERT INTO note_pin (noteId, tagId) SELECT 'G3', id FROM tag WHERE pathKey = 'home'");
    sql("INSERT INTO note_pin (noteId, tagId) SELECT 'K1', id FROM tag WHERE pathKey = 'vault'");
  }
};

TEST_F(NoteShowTest, ALockedNotesTextNeverLeaves) {
  for (const std::string format : {"tsv", "csv", "json"}) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"show", "K1", "--fields", "content", "--format", format},
             {"show", "--title", "Kept secret", "--fields", "id,content", "--format", format},
             {"show", "K1", "--fields", "all,content", "--format", format},
             {"cat", "K1", "--format", format},
             {"cat", "K1", "--offset", "3", "--format", format},
             {"outline", "K1", "--format", format},
             {"search-in", "K1", "--string", "launch", "--format", format}}) {
      SCOPED_TRACE(::testing::PrintToString(arguments));
      const auto result = run(arguments);
      EXPECT_EQ(result.status, 1);
      const std::string message = "Note is locked: K1";
      if (std::string(format) == "json") {
        EXPECT_EQ(result.out,
                  "{\"error\":{\"code\":\"note_locked\",\"message\":\"" + message + "\"}}\n");
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: " + message + "\n");
      }
      for (const std::string& stream : {result.out, result.err}) {
        EXPECT_EQ(stream.find("launch"), std::string::npos);
        EXPECT_EQ(stream.find("0000"), std::string::npos);
      }
    }
  }
  // Without its text the record of a locked note is still there to see.
  expectRuns({
      {{"show", "K1", "--fields", "id,locked,length,tags,pins"},
       0,
       "K1\tyes\t0\t\tglobal,#vault\n",
       ""},
      {{"tags", "list", "K1"}, 0, "", ""},
      {{"tags", "list", "K1", "--format", "json"}, 0, "[]\n", ""},
      {{"pin", "list", "K1"}, 0, "global\n#vault\n", ""},
  });
}

TEST_F(NoteShowTest, ShowPrintsOneRecord) {
  expectRuns({
      {{"show", "G3"}, 0, "G3\tPinned everywhere\t#home\n", ""},
      {{"show", "--title", "Projects", "--format", "json"},
       0,
       "{\"id\":\"P2\",\"title\":\"Projects\",\"tags\":[\"#my tag#\",\"#work\",\"#work/"
       "projects\"]}\n",
       ""},
      {{"show", "G3", "--format", "csv", "--fields", "id,pins"},
       0,
       "id,pins\nG3,\"global,#home\"\n",
       ""},
      {{"show", "G3", "--title", "Projects"},
       64,
       "",
       "Error: Provide note ID or title, not both\n"},
      {{"show"}, 64, "", "Error: Note ID or title is required\n"},
      {{"show", "nope"},
       1,
       "",
       "Error: Note not found: nope. To name a note by its title, use --title 'nope'.\n"},
      // A title given where the ID goes says how to name it.
      {{"cat", "Pinned everywhere"},
       1,
       "",
       "Error: Note not found: Pinned everywhere. To name a note by its title, use --title "
       "'Pinned everywhere'.\n"},
      // The note is looked up before the fields are read.
      {{"show", "nope", "--fields", "size"},
       1,
       "",
       "Error: Note not found: nope. To name a note by its title, use --title 'nope'.\n"},
      {{"show", "G3", "--fields", "size"},
       64,
       "",
       "Error: Unknown field: size (valid: id, title, locked, tags, length, created, modified, "
       "pins, location, todos, done, attachments)\n"},
  });
}

TEST_F(NoteShowTest, TagsAndPinsInUse) {
  expectRuns({
      // Ancestors of a nested tag are listed with it; a path with a space is written closed.
      {{"tags", "list", "P2"}, 0, "#my tag#\n#work\n#work/projects\n", ""},
      {{"tags", "list", "--title", "Projects", "--count"}, 0, "3\n", ""},
      // Only notes in the notes list count: the archived note's tag is not in use.
      {{"tags", "list"}, 0, "#home\n#my tag#\n#vault\n#work\n#work/projects\n", ""},
      {{"tags"}, 0, "#home\n#my tag#\n#vault\n#work\n#work/projects\n", ""},
      {{"tags", "list", "--count", "--fields", "nope"}, 0, "5\n", ""},
      {{"tags", "list", "--fields", "nope"}, 64, "", "Error: Unknown field: nope (valid: tag)\n"},
      {{"tags", "list", "--format", "json", "--title", "Projects"},
       0,
       "[{\"tag\":\"#my tag#\"},{\"tag\":\"#work\"},{\"tag\":\"#work/projects\"}]\n",
       ""},
      {{"tags", "list", "T4"}, 0, "#attic\n", ""},
      {{"pin", "list"}, 0, "global\n#home\n#vault\n", ""},
      {{"pin"}, 0, "global\n#home\n#vault\n", ""},
      {{"pin", "list", "G3", "--format", "csv"}, 0, "pin\nglobal\n#home\n", ""},
      {{"pin", "list", "P2"}, 0, "", ""},
      {{"pin", "list", "P2", "--format", "json"}, 0, "[]\n", ""},
  });
  // Pins of notes that are not in the notes list are not in use.
  sql("UPDATE note SET location = 'trash' WHERE id IN ('G3', 'K1')");
  expectRuns({{{"pin", "list", "--format", "json"}, 0, "[]\n", ""}});
}

}  // namespace
}  // namespace kivo
