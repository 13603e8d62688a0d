#include "automation/text/edit_engine.h"

#include <gtest/gtest.h>

#include <functional>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using Target = NoteSections::Target;
using test::errorOf;

EditSpec edit(std::string find, EditAction action, bool all = false) {
  return EditSpec{std::move(find), std::move(action), all, false, false};
}

TEST(InsertIntoNote, PlacesAddedTextOnLinesOfItsOwn) {
  struct Case {
    const char* name;
    std::string text;
    bool atEnd;
    TagPosition tags;
    std::string expected;
    std::size_t offset;
  };
  const std::string footnotes = "# T\nBody\n\n[^1]: note\n    more\n#tag\n";
  const Case cases[] = {
      {"empty note at end", "", true, TagPosition::bottom, "X\n", 0},
      {"empty note at beginning", "", false, TagPosition::top, "X\n", 0},
      {"at end without final break", "# Title\nBody", true, TagPosition::bottom,
       "# Title\nBody\nX\n", 13},
      {"at beginning below the title", "# Title\nBody", false, TagPosition::bottom,
       "# Title\nX\nBody", 8},
      {"tags at bottom, at end", "# Title\n#tag\n", true, TagPosition::bottom, "# Title\nX\n#tag\n",
       8},
      {"tags at bottom, at beginning", "# Title\n#tag\n", false, TagPosition::bottom,
       "# Title\nX\n#tag\n", 8},
      {"tags at top, at end", "# Title\n#tag\n", true, TagPosition::top, "# Title\n#tag\nX\n", 13},
      {"tags at top, at beginning", "# Title\n#tag\n", false, TagPosition::top,
       "# Title\n#tag\nX\n", 13},
      {"footnotes and tags stay last", footnotes, true, TagPosition::bottom,
       "# T\nBody\nX\n\n[^1]: note\n    more\n#tag\n", 9},
      {"CR LF breaks", "# Title\r\nBody", true, TagPosition::bottom, "# Title\r\nBody\r\nX\r\n",
       15},
      {"after front matter", "---\na: 1\n---\n# T\nBody\n", false, TagPosition::bottom,
       "---\na: 1\n---\n# T\nX\nBody\n", 17},
  };
  for (const Case& c : cases) {
    const Insertion result = insertIntoNote("X", c.atEnd, std::nullopt, c.text, c.tags);
    EXPECT_EQ(result.text, c.expected) << c.name;
    EXPECT_EQ(result.offset, c.offset) << c.name;
  }
  EXPECT_EQ(insertIntoNote("", true, std::nullopt, "# T\nBody", TagPosition::bottom),
            (Insertion{"# T\nBody", 8}));
}

TEST(InsertIntoNote, IntoSectionsAndTheLead) {
  const std::string text = "lead\n# A\na1\n\n## B\nb1\n";
  struct Case {
    Target target;
    bool atEnd;
    std::string expected;
  };
  const Case cases[] = {
      {Target::section(0), false, "lead\n# A\nX\na1\n\n## B\nb1\n"},
      {Target::section(0), true, "lead\n# A\na1\n\n## B\nb1\nX\n"},
      {Target::preambleOf(0), true, "lead\n# A\na1\nX\n\n## B\nb1\n"},
      {Target::lead(), false, "X\nlead\n# A\na1\n\n## B\nb1\n"},
      {Target::lead(), true, "lead\nX\n# A\na1\n\n## B\nb1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(insertIntoNote("X", c.atEnd, c.target, text, TagPosition::bottom).text, c.expected);
  }
}

TEST(ReplaceSectionText, ReplacesKeepingSurroundingBlankLines) {
  const std::string text = "lead\n# A\n\na1\n\n## B\nb1\n# C\nc\n";
  struct Case {
    const char* name;
    std::optional<Target> target;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"whole note", std::nullopt, "new", "new"},
      {"section, new heading text", Target::section(1), "## Bee\nnew",
       "lead\n# A\n\na1\n\n## Bee\nnew\n# C\nc\n"},
      {"delete a section and its children", Target::section(0), "", "lead\n# C\nc\n"},
      {"preamble keeps its blank lines", Target::preambleOf(0), "p",
       "lead\n# A\n\np\n\n## B\nb1\n# C\nc\n"},
      {"lead", Target::lead(), "new lead\n", "new lead\n# A\n\na1\n\n## B\nb1\n# C\nc\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceSectionText(c.content, text, c.target), c.expected) << c.name;
  }
  EXPECT_EQ(replaceSectionText("## B\nnew", "# A\r\n## B\r\nold\r\n## C\r\n", Target::section(1)),
            "# A\r\n## B\nnew\r\n## C\r\n");
}

TEST(ReplaceSectionText, RefusesContentThatDoesNotFit) {
  const std::string text = "# A\npre\n## B\nb\n";
  struct Case {
    Target target;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {Target::section(1), "# B\nx",
       "Content must begin with the section's heading line (a level-2 heading)"},
      {Target::section(1), "plain",
       "Content must begin with the section's heading line (a level-2 heading)"},
      {Target::preambleOf(0), "## X\nx", "Preamble content must not begin with a heading"},
      {Target::lead(), "# X", "Preamble content must not begin with a heading"},
  };
  for (const Case& c : cases) {
    const auto error =
        errorOf<AutomationError>([&] { replaceSectionText(c.content, text, c.target); });
    ASSERT_TRUE(error) << c.content;
    EXPECT_EQ(error->code(), ErrorCode::usage);
    EXPECT_EQ(error->message(), c.message);
  }
}

TEST(EditEngine, EachEditSeesThePreviousResult) {
  const auto result = EditEngine::apply(
      {edit("a", EditAction::replace("b")), edit("b", EditAction::replace("c"))}, "a");
  EXPECT_EQ(result.text, "c");
  EXPECT_EQ(result.applied, (std::vector<EditEngine::Applied>{{0, 0}, {1, 0}}));
}

TEST(EditEngine, ReportedOffsetsFollowLaterEdits) {
  const std::string text = "0123456789target";
  const auto result = EditEngine::apply({edit("target", EditAction::insertBefore("xy")),
                                         edit("0", EditAction::insertBefore("12345"))},
                                        text);
  EXPECT_EQ(result.text, "123450123456789xytarget");
  EXPECT_EQ(result.applied, (std::vector<EditEngine::Applied>{{0, 17}, {1, 5}}));

  // An offset inside removed text moves to where the removal happened.
  const auto removed = EditEngine::apply(
      {edit("c", EditAction::insertAfter("!")), edit("bc!d", EditAction::delete_())}, "abcde");
  EXPECT_EQ(removed.text, "ae");
  EXPECT_EQ(removed.applied, (std::vector<EditEngine::Applied>{{0, 1}, {1, 1}}));  // 2 was inside

  const auto every = EditEngine::apply({edit("o", EditAction::replace("00"), true)}, "foo boo");
  EXPECT_EQ(every.text, "f0000 b0000");
}

TEST(EditEngine, AFailingBatchNamesEveryEditAndReturnsNothing) {
  const std::string text = "alpha beta";
  const auto error = errorOf<AutomationError>([&] {
    EditEngine::apply({edit("alpha", EditAction::replace("A")), edit("zeta", EditAction::delete_()),
                       edit("beta", EditAction::replace("B"))},
                      text);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::notFound);
  EXPECT_EQ(error->message(), "No match for 1 of 3 edits; nothing was written.");
  EXPECT_EQ(error->details()->compactText(false),
            R"({"edits":[{"index":0,"matched":true},{"index":1,"matched":false},)"
            R"({"index":2,"matched":true}]})");
  EXPECT_EQ(text, "alpha beta");
  // An empty find matches nothing.
  const auto empty =
      errorOf<AutomationError>([&] { EditEngine::apply({edit("", EditAction::delete_())}, text); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->code(), ErrorCode::notFound);
}

// A find or an edit text that is not UTF-8 is a usage error before anything is searched, even
// in a note whose own stray bytes would read as the same replacement characters.
TEST(EditEngine, RefusesFindsAndTextsThatAreNotUtf8) {
  const std::string strays(28, '\x8A');
  struct Case {
    EditSpec spec;
    const char* message;
  } cases[] = {
      {{"\xC3", EditAction::replace("x"), false, true, false},
       "The text to find is not valid UTF-8"},
      {{"\xC3", EditAction::insertBefore("x"), true, false, false},
       "The text to find is not valid UTF-8"},
      {{"\x8A", EditAction::delete_(), false, false, false}, "The text to find is not valid UTF-8"},
      {{"word", EditAction::replace("\xFF"), false, false, false},
       "The edit's text is not valid UTF-8"},
      {{"word", EditAction::insertAfter("ok\xE2\x82"), false, false, true},
       "The edit's text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto error = errorOf<AutomationError>([&] {
      EditEngine::apply({edit("word", EditAction::delete_()), c.spec}, strays + " word");
    });
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->code(), ErrorCode::usage);
    EXPECT_EQ(error->message(), c.message);
  }
  // The note's own stray bytes are still read as replacement characters and found as such.
  const auto found = EditEngine::apply({edit("\xEF\xBF\xBD", EditAction::replace("?"))},
                                       "a\x8A\x8A"
                                       "b");
  EXPECT_EQ(found.text,
            "a?\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(found.applied, (std::vector<EditEngine::Applied>{{0, 1}}));
}

TEST(EditEngine, ATargetFromAnotherTextIsRefusedNotRead) {
  const Target stale = Target::section(5);
  const std::string text = "# A\nword\n";
  for (const auto& body : std::vector<std::function<void()>>{
           [&] { EditEngine::apply({edit("word", EditAction::delete_())}, text, stale); },
           [&] { insertIntoNote("X", true, stale, text, TagPosition::bottom); },
           [&] { replaceSectionText("# A", text, stale); }}) {
    const auto error = errorOf<AutomationError>(body);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::notFound);
  }
}

TEST(EditEngine, AConfinedBatchStaysInsideItsSectionAsItGrows) {
  const std::string text = "# A\nword\n# B\nword\n";
  const auto outside = errorOf<AutomationError>(
      [&] { EditEngine::apply({edit("# B", EditAction::delete_())}, text, Target::section(0)); });
  ASSERT_TRUE(outside);
  const auto grown = EditEngine::apply(
      {edit("word", EditAction::insertAfter(" more")), edit("more", EditAction::replace("less")),
       edit("word", EditAction::replace("WORD"), true)},
      text, Target::section(0));
  EXPECT_EQ(grown.text, "# A\nWORD less\n# B\nword\n");
}

}  // namespace
}  // namespace kivo
