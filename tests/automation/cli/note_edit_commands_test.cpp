// create, append, edit, overwrite and the tag, pin and location commands, run as the built tool.
#include <gtest/gtest.h>

#include "automation/cli/tool_library_fixture.h"
#include "automation/text/text_occurrences.h"
#include "store/settings.h"

namespace kivo {
namespace {

using test::ToolLibraryTest;

class NoteEditTest : public ToolLibraryTest {
 protected:
  NoteEditTest() {
    add("N1", "Groceries\nalpha beta alpha\n");
    add("S2", kSectioned);
  }
  static constexpr const char* kSectioned =
      "Sectioned\n# One\nintro\n## Inner\ninner text\n# Two\nlast words\n";

  // What a refused write must leave alone.
  struct Row {
    std::string text;
    std::int64_t revision = 0;
    std::string modifiedAt;
    bool operator==(const Row&) const = default;
  };
  Row row(const std::string& id) {
    return {*value<std::string>("SELECT text FROM note WHERE id = ?", id),
            *value<std::int64_t>("SELECT revision FROM note WHERE id = ?", id),
            *value<std::string>("SELECT modifiedAt FROM note WHERE id = ?", id)};
  }
  std::string text(const std::string& id) {
    return *value<std::string>("SELECT text FROM note WHERE id = ?", id);
  }
  std::int64_t noteCount() { return *value<std::int64_t>("SELECT COUNT(*) FROM note"); }
};

TEST_F(NoteEditTest, CreatePrintsTheNewNoteWithItsTagsWhereTheSettingPutsThem) {
  for (const TagPosition position : {TagPosition::top, TagPosition::bottom}) {
    SCOPED_TRACE(static_cast<int>(position));
    Settings(db_).setTagPosition(position);
    const std::string title = position == TagPosition::top ? "Top" : "Bottom";
    const auto result = run({"create", title, "--tags", "a,b", "--content", "", "--format", "json",
                             "--fields", "id,title,tags"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto id = value<std::string>("SELECT id FROM note WHERE title = ?", title);
    ASSERT_TRUE(id);
    EXPECT_EQ(result.out,
              "{\"id\":\"" + *id + "\",\"title\":\"" + title + "\",\"tags\":[\"#a\",\"#b\"]}\n");
    const std::string stored = text(*id);
    EXPECT_TRUE(stored.starts_with("# " + title + "\n")) << stored;
    const std::size_t tags = stored.find("#a #b");
    ASSERT_NE(tags, std::string::npos) << stored;
    if (position == TagPosition::top) {
      EXPECT_EQ(tags, title.size() + 3) << stored;
    } else {
      EXPECT_EQ(stored.find_first_not_of("\n", tags + 5), std::string::npos) << stored;
    }
  }
}

TEST_F(NoteEditTest, CreateRefusesContradictoryInputAndCreatesNothing) {
  const std::int64_t before = noteCount();
  expectRuns({
      {{"create", "--if-not-exists"}, 64, "", "Error: --if-not-exists requires a title\n"},
      {{"create", " \r\n \n", "--if-not-exists"},
       64,
       "",
       "Error: --if-not-exists requires a title\n"},
      {{"create", "T", "--template", "x", "--content", "body"},
       64,
       "",
       "Error: Provide content or a template, not both\n"},
  });
  EXPECT_EQ(noteCount(), before);
  // The same title again with --if-not-exists finds the note instead of making a second one.
  ASSERT_EQ(run({"create", "Once", "--if-not-exists", "--fields", "title"}).out, "Once\n");
  EXPECT_EQ(run({"create", "Once", "--if-not-exists", "--fields", "title"}).out, "Once\n");
  EXPECT_EQ(noteCount(), before + 1);
}

// Every argument check runs before the library is opened: a library folder that does not
// exist is never reached.
TEST_F(NoteEditTest, ArgumentErrorsComeBeforeTheLibrary) {
  const std::string unpaired =
      "Error: Each --find needs exactly one of --replace, --insert-after, --insert-before or "
      "--delete\n";
  const std::vector<Expected> cases = {
      {{"edit", "N1", "--replace", "x"}, 64, "", unpaired},
      {{"edit", "N1", "--find", "a", "--find", "b", "--delete"}, 64, "", unpaired},
      {{"edit", "N1", "--find", "a", "--delete", "--find", "b"}, 64, "", unpaired},
      {{"append", "N1", "--position", "Beginning", "--content", "x"},
       64,
       "",
       "Error: Invalid position: Beginning (use beginning or end)\n"},
      {{"append", "N1"}, 64, "", "Error: Content is required\n"},
      {{"overwrite", "N1"}, 64, "", "Error: Content is required\n"},
      {{"append", "--content", "x"}, 64, "", "Error: Note ID or title is required\n"},
      {{"append", "N1", "--title", "T", "--content", "x"},
       64,
       "",
       "Error: Provide note ID or title, not both\n"},
      {{"tags", "add", "N1"}, 64, "", "Error: <tags> is required\n"},
      {{"tags", "add"}, 64, "", "Error: Note ID or title is required\n"},
      {{"tags", "add", "N1", "ok", "#"}, 64, "", "Error: A tag name must not be empty\n"},
      {{"pin", "remove", "N1"}, 64, "", "Error: <targets> is required\n"},
      {{"tags", "rename", "a", "--from", "b", "--to", "c"},
       64,
       "",
       "Error: Provide the tag as an argument or option, not both\n"},
      {{"tags", "rename", "a"}, 64, "", "Error: <new> is required\n"},
      {{"tags", "rename", "--to", "c"}, 64, "", "Error: <old> is required\n"},
      {{"tags", "delete"}, 64, "", "Error: <tag> is required\n"},
      {{"trash"}, 64, "", "Error: Note ID or title is required\n"},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--data-dir");
    arguments.push_back((temp_.path() / "missing").string());
    const auto result = test::runProcess(KIVONOTES_EXECUTABLE, arguments,
                                         test::toolProcessOptions(temp_.path() / "user"));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
  }
  const auto missingFind = run({"edit", "N1"});
  EXPECT_EQ(missingFind.status, 64);
  EXPECT_TRUE(
      missingFind.err.starts_with("Error: Missing expected argument '--find <find>'\n"
                                  "Help:  --find <find>  "))
      << missingFind.err;
  EXPECT_NE(missingFind.err.find("\nUsage: kivonotes edit"), std::string::npos);
  EXPECT_TRUE(missingFind.err.ends_with("  See 'kivonotes edit --help' for more information.\n"));
}

TEST_F(NoteEditTest, CreateFromATemplateNeverReadsStandardInput) {
  add("T3", "Meeting\n#template\nAgenda\n");
  const auto result =
      run({"create", "--template", "Meeting", "--content", "", "--fields", "id"}, "piped text");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(result.out.ends_with("\n"));
  const std::string id = result.out.substr(0, result.out.size() - 1);
  ASSERT_NE(id, "T3");
  const std::string created = text(id);
  EXPECT_NE(created.find("Agenda"), std::string::npos) << created;
  EXPECT_EQ(created.find("piped"), std::string::npos) << created;
}

TEST_F(NoteEditTest, AFailingEditBatchWritesNothing) {
  const Row before = row("N1");
  expectRuns({
      // The first find matches, the second does not: the batch as a whole is refused.
      {{"edit", "N1", "--find", "alpha", "--replace", "A", "--find", "zzz", "--replace", "Z"},
       1,
       "",
       "Error: No match for 1 of 2 edits; nothing was written.\n"},
      // An explicitly empty --content is accepted and changes nothing.
      {{"append", "N1", "--content", ""}, 0, "", ""},
  });
  EXPECT_EQ(row("N1"), before);
  // --all written before the first find applies to every find of the batch.
  expectRuns(
      {{{"edit", "N1", "--all", "--find", "alpha", "--replace", "A", "--find", "beta", "--delete"},
        0,
        "",
        ""}});
  EXPECT_EQ(text("N1"), "Groceries\nA  A\n");
}

TEST_F(NoteEditTest, AppendPlacesContentOnLinesOfItsOwn) {
  expectRuns({
      {{"append", "N1", "--content", "end line"}, 0, "", ""},
      {{"append", "N1", "--position", "beginning", "--content", "first\\tline"}, 0, "", ""},
      {{"append", "S2", "--section", "# One", "--content", "more"}, 0, "", "", ""},
      {{"append", "S2", "--section", "# Missing", "--content", "x"},
       1,
       "",
       "Error: No section matched the address.\n"},
  });
  EXPECT_EQ(text("N1"), "Groceries\nfirst\tline\nalpha beta alpha\nend line\n");
  EXPECT_EQ(text("S2"), "Sectioned\n# One\nintro\n## Inner\ninner text\nmore\n# Two\nlast words\n");
  // Text from standard input is taken literally.
  ASSERT_EQ(run({"append", "N1"}, "piped \\n text").status, 0);
  EXPECT_TRUE(text("N1").ends_with("end line\npiped \\n text\n")) << text("N1");
}

TEST_F(NoteEditTest, OverwriteChecksTheBaseHash) {
  const std::string current = text("N1");
  const Row before = row("N1");
  expectRuns({{{"overwrite", "N1", "--base", contentHash("something else"), "--content", "new"},
               1,
               "",
               "Error: The note changed since it was read. Re-read it and retry.\n"}});
  EXPECT_EQ(row("N1"), before);
  std::string base = contentHash(current);
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expectRuns({{{"overwrite", "N1", "--base", base + "\n", "--content", "Replaced\n"}, 0, "", ""}});
  EXPECT_EQ(text("N1"), "Replaced\n");
}

TEST_F(NoteEditTest, OverwriteOfASectionWithNothingDeletesIt) {
  expectRuns({
      {{"overwrite", "S2", "--section", "# One", "--content", ""}, 0, "", ""},
      {{"overwrite", "S2", "--section", "# Two", "--content", "no heading"},
       64,
       "",
       "Error: Content must begin with the section's heading line (a level-1 heading)\n"},
  });
  EXPECT_EQ(text("S2"), "Sectioned\n# Two\nlast words\n");
}

TEST_F(NoteEditTest, TagPinAndLocationCommandsChangeTheNote) {
  expectRuns({
      {{"tags", "add", "N1", "red", "blue/x"}, 0, "", ""},
      {{"tags", "remove", "--title", "Groceries", "red"}, 0, "", ""},
      {{"tags", "rename", "blue", "--to", "green"}, 0, "", ""},
      {{"pin", "add", "N1", "global"}, 0, "", ""},
      {{"archive", "N1"}, 0, "", ""},
  });
  EXPECT_EQ(run({"show", "N1", "--fields", "tags,pins,location"}).out,
            "#green,#green/x\tglobal\tarchive\n");
  EXPECT_NE(text("N1").find("#green/x"), std::string::npos) << text("N1");
  expectRuns({
      {{"pin", "remove", "N1", "global"}, 0, "", ""},
      {{"tags", "delete", "--name", "green/x"}, 0, "", ""},
      {{"trash", "N1"}, 0, "", ""},
  });
  EXPECT_EQ(run({"show", "N1", "--fields", "tags,pins,location"}).out, "\t\ttrash\n");
  expectRuns({{{"restore", "N1"}, 0, "", ""}});
  EXPECT_EQ(*value<std::string>("SELECT location FROM note WHERE id = 'N1'"), "notes");
}

}  // namespace
}  // namespace kivo
