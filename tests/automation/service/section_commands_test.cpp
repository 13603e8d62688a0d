#include "automation/service/section_commands.h"

#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using Hit = SectionCommands::Hit;

}  // namespace

void PrintTo(const SectionCommands::Hit& hit, std::ostream* out) {
  *out << "{" << hit.offset << ", " << hit.length << ", " << ::testing::PrintToString(hit.snippet)
       << ", " << (hit.section ? ::testing::PrintToString(hit.section->address) : "none") << ", "
       << rawValue(hit.source) << "}";
}

namespace {

TEST(SectionCommands, ByteSlicesStayOnCharacterBoundaries) {
  // "aé😀b": a (1 byte), é (2), 😀 (4), b (1).
  const std::string text =
      "a\xC3\xA9\xF0\x9F\x98\x80"
      "b";
  struct Case {
    std::int64_t offset;
    std::optional<std::int64_t> limit;
    std::string slice;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, text},
      {1, 2, "\xC3\xA9"},
      {2, std::nullopt,
       "\xF0\x9F\x98\x80"
       "b"},               // a start inside é moves past it
      {1, 5, "\xC3\xA9"},  // an end inside the emoji moves before it
      {3, 4, "\xF0\x9F\x98\x80"},
      {4, 1, ""},
      {8, std::nullopt, ""},
      {100, 5, ""},
      {0, 0, ""},
      {0, std::int64_t{1} << 62, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.limit.value_or(-1));
    EXPECT_EQ(SectionCommands::byteSlice(text, c.offset, c.limit), c.slice);
  }
}

TEST(SectionCommands, SnippetsCountUserPerceivedCharacters) {
  // "e" + combining acute is one character; so is a flag of two regional indicators.
  const std::string accented = "e\xCC\x81";
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string text = "xx" + accented + flag + "MATCH" + flag + accented + "yy";
  const std::size_t start = 2 + accented.size() + flag.size();
  const std::size_t end = start + 5;
  EXPECT_EQ(SectionCommands::snippet(text, start, end, 0), "MATCH");
  EXPECT_EQ(SectionCommands::snippet(text, start, end, 1), flag + "MATCH" + flag);
  EXPECT_EQ(SectionCommands::snippet(text, start, end, 2),
            accented + flag + "MATCH" + flag + accented);
  EXPECT_EQ(SectionCommands::snippet(text, start, end, 50), text);
  // Offsets inside a character are moved to its edges first.
  EXPECT_EQ(SectionCommands::snippet("\xC3\xA9t\xC3\xA9", 1, 4, 0), "t");
}

TEST(SectionCommands, HitsAreSortedAndLabelledWithTheirSection) {
  const std::string text = "lead x\n# A\nx ![](scan.png)\n## B\nx\n";
  const SectionCommands::OCRTexts ocr = {{"scan.png", "x marks x"}};
  const std::vector<Hit> hits = SectionCommands::findHits("X", text, ocr, std::nullopt, 2);
  const OutlineEntry lead{"preamble", 0, 7};
  const OutlineEntry preambleA{"# A\npreamble", 11, 16};
  const OutlineEntry sectionB{"## B", 27, 7};
  EXPECT_EQ(hits, (std::vector<Hit>{
                      {5, 1, " x\n", lead, Hit::Source::body},
                      {11, 1, "\nx ", preambleA, Hit::Source::body},
                      {13, 1, "x ", preambleA, Hit::Source::attachment},
                      {13, 1, " x", preambleA, Hit::Source::attachment},
                      {32, 1, "\nx\n", sectionB, Hit::Source::body},
                  }));
  // An address narrows the body and the links to its range; context still reaches outside.
  SectionAddress b = SectionAddress::parse("## B");
  EXPECT_EQ(SectionCommands::findHits("x", text, ocr, b, 2),
            (std::vector<Hit>{{32, 1, "\nx\n", sectionB, Hit::Source::body}}));
  const auto missing = test::errorOf<AutomationError>(
      [&] { SectionCommands::findHits("x", text, ocr, SectionAddress::parse("# C"), 2); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code(), ErrorCode::notFound);
}

}  // namespace
}  // namespace kivo
