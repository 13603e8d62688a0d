/*
 * Checks how a link's destination is read from the text after its "(", how relative paths are told
 * from other targets, and how the JSON comment behind a link and percent escapes are decoded. Most
 * inputs are small tables of accepted and refused forms. One test instead generates random lines
 * and requires that parsing with a shared memo agrees with parsing without one.
 */
#include "parser/link_destination.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kivo {
namespace {

// Parses the parenthesised part of a link, starting just after its "(".
std::optional<std::string> destinationOf(const std::string& parenthesised) {
  auto parsed = LinkDestination::parse(decodeScalars(parenthesised), 1);
  if (!parsed) return std::nullopt;
  // The text comes back as written: "(a\\)b)" keeps its backslash, so unescaping is not part of
  // parsing.
  return encodeUtf8(parsed->text);
}

TEST(LinkDestination, ReadsBareAndPointedDestinations) {
  // A title must be set off by whitespace: "(a"b")" is a bare destination that contains quotes,
  // and "(<a>"t")" fails. Empty parentheses succeed with an empty destination, which is not the
  // same as nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"(a(b)c)", "a(b)c"},         {"(a(b)", std::nullopt},   {"(a\\)b)", "a\\)b"},
      {"(a \"t\")", "a"},           {"(a 't')", "a"},          {"(a (t))", "a"},
      {"(<a>\"t\")", std::nullopt}, {"(a b)", std::nullopt},   {"(a\"b\")", "a\"b\""},
      {"(<a b>)", "a b"},           {"(<a<b>)", std::nullopt}, {"()", ""},
      {"(a \"t)", std::nullopt},    {"(a", std::nullopt},      {"(  a  )", "a"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(destinationOf(input), expected);
  }
}

TEST(LinkDestination, EndAndRangePointIntoTheLine) {
  const std::u32string line = decodeScalars("[x](a \"t\") rest");
  auto parsed = LinkDestination::parse(line, 4);
  ASSERT_TRUE(parsed);
  // The range covers only "a" at 4, without the title; end is one past the ")" at 9, where
  // scanning of the line can go on.
  EXPECT_EQ(parsed->range, (ScalarRange{4, 5}));
  EXPECT_EQ(parsed->end, 10u);
}

// Reading many destinations of one line through a memo gives what reading each alone gives.
TEST(LinkDestination, LineMemoNeverChangesAResult) {
  // Parentheses are repeated to make nesting frequent. The fixed seed gives the same lines on each
  // run, so a failure can be reproduced.
  const std::u32string alphabet = U"((())\\ \t\"'ab<>";
  std::uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator that wraps at a power of two repeat quickly, so the high ones
    // are used.
    return static_cast<std::size_t>(state >> 33);
  };
  for (int round = 0; round < 400; ++round) {
    std::u32string line;
    const std::size_t length = 1 + next() % 80;
    for (std::size_t i = 0; i < length; ++i) line.push_back(alphabet[next() % alphabet.size()]);
    // One memo serves all the parses of its line and is built anew for the next line, as its
    // contents belong to that text.
    LinkDestination::LineMemo memo(line);
    // The bound is inclusive so that a "(" in last place is parsed too, starting at the end of the
    // line.
    for (std::size_t f = 1; f <= line.size(); ++f) {
      if (line[f - 1] != U'(') continue;
      auto alone = LinkDestination::parse(line, f);
      auto memoized = LinkDestination::parse(line, f, &memo);
      // Must stop the test on a mismatch, because both results are dereferenced below.
      ASSERT_EQ(alone.has_value(), memoized.has_value()) << encodeUtf8(line) << " at " << f;
      if (alone) {
        EXPECT_EQ(alone->range, memoized->range) << encodeUtf8(line) << " at " << f;
        EXPECT_EQ(alone->end, memoized->end) << encodeUtf8(line) << " at " << f;
      }
    }
  }
}

TEST(LinkDestination, TellsRelativePaths) {
  // "1a:b" is relative because a scheme has to start with a letter; "C:/x" is refused because one
  // letter is enough for a scheme.
  for (const char* relative : {"file.pdf", "sub/file.pdf", "photo%20one.png", "a+b", "1a:b"})
    EXPECT_TRUE(LinkDestination::isRelativePath(decodeScalars(relative))) << relative;
  for (const char* other : {"", "abc:x", "mailto:a", "C:/x", "#top", "/abs", "?q"})
    EXPECT_FALSE(LinkDestination::isRelativePath(decodeScalars(other))) << other;
}

TEST(LinkDestination, ReadsMetadataComments) {
  const std::u32string embed = decodeScalars(" <!-- {\"embed\":\"true\"} -->");
  // The start is that of "<!--", after the skipped space.
  EXPECT_EQ(LinkDestination::metadataCommentStart(embed, 0), 1u);
  EXPECT_EQ(LinkDestination::metadata(embed, 0),
            (std::map<std::string, std::string>{{"embed", "true"}}));

  // Numbers and booleans become their JSON text, and a null entry is left out.
  const std::u32string mixed = decodeScalars("<!--{\"a\":1,\"b\":false,\"c\":null,\"d\":1.5}-->");
  EXPECT_EQ(LinkDestination::metadata(mixed, 0),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "false"}, {"d", "1.5"}}));

  const std::u32string words = decodeScalars("<!-- embed -->");
  EXPECT_FALSE(LinkDestination::metadataCommentStart(words, 0));
  EXPECT_TRUE(LinkDestination::metadata(words, 0).empty());

  const std::u32string unclosed = decodeScalars("<!-- {");
  // The start is reported once a "{" follows the opener, even without a closer, so a found start
  // does not promise any metadata.
  EXPECT_EQ(LinkDestination::metadataCommentStart(unclosed, 0), 0u);
  EXPECT_TRUE(LinkDestination::metadata(unclosed, 0).empty());
}

TEST(LinkDestination, PercentDecoding) {
  EXPECT_EQ(removingPercentEncoding("photo%20one.png"), "photo one.png");
  EXPECT_EQ(removingPercentEncoding("caf%C3%A9"), "café");
  // One bad escape fails the whole string; no partly decoded text is returned.
  EXPECT_EQ(removingPercentEncoding("100%"), std::nullopt);
  EXPECT_EQ(removingPercentEncoding("%zz"), std::nullopt);
  EXPECT_EQ(removingPercentEncoding("%FF"), std::nullopt);  // not UTF-8
}

}  // namespace
}  // namespace kivo
