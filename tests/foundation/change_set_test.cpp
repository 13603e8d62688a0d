#include "foundation/change_set.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/text_offsets.h"

using namespace kivo;
using Retain = ChangeSet::Retain;
using Replace = ChangeSet::Replace;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes
const std::string kDecomposedE = "e\xCC\x81";   // e + U+0301
const std::string kComposedE = "\xC3\xA9";      // U+00E9

ChangeSetError applyError(const ChangeSet& changeSet, std::string_view text) {
  try {
    changeSet.apply(text);
  } catch (const ChangeSetError& e) {
    return e;
  }
  ADD_FAILURE() << "apply succeeded on " << text;
  return ChangeSetError::lengthOverflow();
}

std::string decodeError(std::string_view json) {
  try {
    ChangeSet::decode(json);
  } catch (const ChangeSetDecodeError& e) {
    return e.what();
  }
  return "decoded";
}

}  // namespace

TEST(ChangeSet, AppliesOverUtf16Offsets) {
  struct Case {
    const char* name;
    std::string text;
    ChangeSet changeSet;
    std::string expected;
  } cases[] = {
      {"empty on empty", "", {}, ""},
      {"retain all", "abc", {{Retain{3}}}, "abc"},
      {"replace all", "abc", {{Replace{3, "xyz\n"}}}, "xyz\n"},
      {"middle edit", "hello world", {{Retain{6}, Replace{5, "there"}}}, "hello there"},
      {"insert at start", "b", {{Replace{0, "a"}, Retain{1}}}, "ab"},
      {"zero-length sections", "ab", {{Retain{0}, Replace{0, ""}, Retain{2}, Retain{0}}}, "ab"},
      // Offsets count UTF-16 units: é is 1 unit (2 bytes), the emoji 2 units (4 bytes).
      {"after multibyte",
       kComposedE + kEmoji + "x",
       {{Retain{3}, Replace{1, "y"}}},
       kComposedE + kEmoji + "y"},
      {"delete emoji", "a" + kEmoji + "b", {{Retain{1}, Replace{2, ""}, Retain{1}}}, "ab"},
      {"combining mark is its own unit", kDecomposedE, {{Retain{1}, Replace{1, ""}}}, "e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.changeSet.apply(c.text), c.expected) << c.name;
    EXPECT_EQ(c.changeSet.targetLength(), TextOffsets::utf16Offset(c.expected.size(), c.expected))
        << c.name;
  }
}

// Each ill-formed sequence is one unit and comes back as U+FFFD: a deletion between a lone lead
// byte and a stray continuation byte cannot join them into a new scalar.
TEST(ChangeSet, ReadsIllFormedBytesAsReplacementCharacters) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    ChangeSet changeSet;
    std::string expected;
  } cases[] = {
      {"\xC3\x14\x81\xCC\x81x",
       {{Replace{0, "\n"}, Retain{1}, Replace{1, ""}, Retain{3}}},
       "\n" + kReplacement + kReplacement + "\xCC\x81x"},
      {"a\xE2\x82z", {{Retain{1}, Replace{1, "b"}, Retain{1}}}, "abz"},
      {"\xFF", {{Retain{1}}}, kReplacement},
  };
  for (const auto& c : cases) {
    const std::string result = c.changeSet.apply(c.text);
    EXPECT_EQ(result, c.expected) << c.text;
    EXPECT_EQ(TextOffsets::utf16Offset(result.size(), result), c.changeSet.targetLength())
        << c.text;
  }
}

TEST(ChangeSet, RefusesSetsThatDoNotFit) {
  EXPECT_EQ(applyError({}, "abc"), ChangeSetError::lengthMismatch(0, 3));
  EXPECT_EQ(applyError({{Retain{2}}}, kDecomposedE + "x"), ChangeSetError::lengthMismatch(2, 3));
  EXPECT_EQ(applyError({{Retain{1}, Retain{1}}}, kEmoji), ChangeSetError::splitsSurrogatePair(1));
  EXPECT_EQ(applyError({{Replace{1, "a"}, Replace{1, "b"}}}, kEmoji),
            ChangeSetError::splitsSurrogatePair(1));
  // The first offending boundary in section order is the one reported.
  EXPECT_EQ(applyError({{Retain{1}, Retain{2}, Retain{1}}}, kEmoji + kEmoji),
            ChangeSetError::splitsSurrogatePair(1));
  EXPECT_EQ(ChangeSet({{Replace{2, "ok"}}}).apply(kEmoji), "ok");
}

TEST(ChangeSet, RefusesNegativeLengthsBuiltInCodeBeforeReadingTheText) {
  // Each sums to the text's length, so only the sign check stops them from walking outside it.
  const std::string text = "abc";
  const ChangeSet sets[] = {
      {{Retain{5}, Retain{-2}}},
      {{Retain{-2}, Retain{5}}},
      {{Replace{-1, "x"}, Retain{4}}},
      {{Retain{4}, Replace{-1, "x"}}},
  };
  for (const auto& changeSet : sets) {
    EXPECT_EQ(changeSet.baseLength(), 3);
    EXPECT_EQ(applyError(changeSet, text).kind(), ChangeSetError::Kind::lengthMismatch)
        << changeSet.encode();
  }
}

TEST(ChangeSet, OverflowingLengths) {
  const ChangeSet huge{{Retain{kMax}, Retain{1}}};
  EXPECT_EQ(huge.baseLength(), kMax);
  EXPECT_EQ(huge.targetLength(), kMax);
  EXPECT_EQ(applyError(huge, "a").kind(), ChangeSetError::Kind::lengthOverflow);
  EXPECT_EQ(decodeError(huge.encode()), "changeset length overflows Int");
  EXPECT_EQ(decodeError("[[9223372036854775807], [1]]"), "changeset length overflows Int");
  // Only the target overflows; that alone refuses the set.
  const ChangeSet longTarget{{Replace{0, "ab"}, Retain{kMax - 1}}};
  EXPECT_EQ(longTarget.baseLength(), kMax - 1);
  EXPECT_EQ(longTarget.targetLength(), kMax);
  EXPECT_EQ(applyError(longTarget, "a").kind(), ChangeSetError::Kind::lengthOverflow);
  EXPECT_EQ(decodeError(longTarget.encode()), "changeset length overflows Int");
  // A sum of exactly the largest value is not an overflow.
  EXPECT_EQ(applyError({{Replace{kMax, "ab"}}}, "a"), ChangeSetError::lengthMismatch(kMax, 1));
}

TEST(ChangeSet, DecodesItsJsonForm) {
  struct Case {
    const char* json;
    ChangeSet expected;
  } cases[] = {
      {"[]", {}},
      {"[0]", {{Retain{0}}}},
      {"[[0]]", {{Replace{0, ""}}}},
      {"[[0, \"\"]]", {{Replace{0, ""}}}},
      {"[[2, \"a\", \"b\"]]", {{Replace{2, "a\nb"}}}},
      {"[[0, \"\", \"\"]]", {{Replace{0, "\n"}}}},
      {"[3,[1,\"a\",\"b\"],2]", {{Retain{3}, Replace{1, "a\nb"}, Retain{2}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeSet::decode(c.json), c.expected) << c.json;

  struct Bad {
    const char* json;
    const char* reason;
  } bad[] = {
      {"[-1]", "negative retain"},
      {"[[]]", "empty section"},
      {"[[-1, \"a\"]]", "negative delete"},
      {"[1, [1, 2]]", "expected a string line"},
      {"[[\"a\"]]", "expected an integer delete length"},
      {"[1.5]", "expected an integer or an array for a section"},
      {"[\"a\"]", "expected an integer or an array for a section"},
      {"{\"sections\": []}", "expected an array of sections"},
      {"[18446744073709551615]", "expected an integer or an array for a section"},
      {"[1,", "not valid JSON"},
  };
  for (const auto& b : bad) EXPECT_EQ(decodeError(b.json), b.reason) << b.json;
}

TEST(ChangeSet, EncodesByteIdenticallyAndRoundTrips) {
  const std::string wire = "[3,[1,\"a\",\"b\"],2]";
  EXPECT_EQ(ChangeSet::decode(wire).encode(), wire);
  EXPECT_EQ(ChangeSet({{Replace{4, ""}}}).encode(), "[[4]]");
  EXPECT_EQ(ChangeSet({{Replace{0, "\n"}}}).encode(), "[[0,\"\",\"\"]]");

  for (const char* insert : {"a\n", "\na", "a\n\n\nb", "a\r\nb\r\n", "\r", "", "\n", "x"}) {
    ChangeSet original{{Retain{1}, Replace{7, insert}, Retain{0}}};
    EXPECT_EQ(ChangeSet::decode(original.encode()), original) << original.encode();
    // The insert must come back byte for byte, not merely equal as text.
    EXPECT_EQ(std::get<Replace>(ChangeSet::decode(original.encode()).sections[1]).insert, insert);
  }

  // A change set embedded in a larger document, as journal lines and editor messages carry it.
  nlohmann::ordered_json line = {{"revision", 4}, {"changeSet", ChangeSet::decode(wire)}};
  EXPECT_EQ(line.dump(), "{\"revision\":4,\"changeSet\":[3,[1,\"a\",\"b\"],2]}");
  EXPECT_EQ(line.at("changeSet").get<ChangeSet>(), ChangeSet::decode(wire));
}

TEST(ChangeSet, InsertsCompareAsText) {
  EXPECT_EQ(ChangeSet({{Replace{1, kComposedE}}}), ChangeSet({{Replace{1, kDecomposedE}}}));
  EXPECT_NE(ChangeSet({{Replace{1, "e"}}}), ChangeSet({{Replace{1, kComposedE}}}));
  EXPECT_NE(ChangeSet({{Replace{1, "a"}}}), ChangeSet({{Replace{2, "a"}}}));
  EXPECT_NE(ChangeSet({{Retain{1}}}), ChangeSet({{Replace{1, ""}}}));
}
