#include "store/tag_text.h"

#include <gtest/gtest.h>

#include "db/store_error.h"
#include "foundation/canonical_key.h"

namespace kivo {
namespace {

StoreError storeErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const StoreError& error) {
    return error;
  }
  ADD_FAILURE() << "no StoreError thrown";
  return StoreError::noteNotFound("");
}

TEST(TextPrepending, GoesBelowTheHeaderLine) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case table[] = {
      {"Title\nBody", "Title\n#tag\nBody"},
      {"", "\n#tag"},
      {"Title", "Title\n#tag"},
      {"Title\n", "Title\n#tag\n"},
      {"---\na: 1\n---\nBody", "---\na: 1\n---\n#tag\nBody"},
      {"---\na: 1\n---", "---\na: 1\n---\n#tag"},
      // An unclosed front matter is no front matter.
      {"---\na: 1", "---\n#tag\na: 1"},
      {"Title\r\nBody\rEnd", "Title\n#tag\nBody\nEnd"},
  };
  for (const Case& c : table) EXPECT_EQ(textPrepending("#tag", c.text), c.expected) << c.text;
  // The inserted text is taken whole, line feeds and all.
  EXPECT_EQ(textPrepending("a\nb", "T\nB"), "T\na\nb\nB");
}

TEST(InsertText, BottomAppendsAsIsAndTopGoesBelowTheHeader) {
  EXPECT_EQ(insertText("#tag", "Line\n", TagPosition::bottom), "Line\n\n#tag");
  EXPECT_EQ(insertText("#tag", "a\r\nb", TagPosition::bottom), "a\r\nb\n#tag");
  EXPECT_EQ(insertText("#tag", "Line\n", TagPosition::top), "Line\n#tag\n");
}

TEST(HeaderEndOffset, CountsUtf16UpToTheHeaderLineEnd) {
  EXPECT_EQ(headerEndOffset("Hello\nWorld"), 5);
  EXPECT_EQ(headerEndOffset("Hello"), 5);
  EXPECT_EQ(headerEndOffset(""), 0);
  EXPECT_EQ(headerEndOffset("---\na: 1\n---"), 12);
  EXPECT_EQ(headerEndOffset("---\na: 1\n---\nBody"), 12);
  // U+1F600 is two UTF-16 units, é one.
  EXPECT_EQ(headerEndOffset("\xF0\x9F\x98\x80\xC3\xA9\nx"), 3);
  // Not normalised: a carriage return belongs to its line.
  EXPECT_EQ(headerEndOffset("ab\r\ncd"), 3);
}

TEST(ValidatedTag, NormalisesAndChoosesTheLiteral) {
  EXPECT_EQ(validatedTag("work//alpha"), (ValidatedTag{"work/alpha", "#work/alpha"}));
  EXPECT_EQ(validatedTag("  two   words "), (ValidatedTag{"two words", "#two words#"}));
  EXPECT_EQ(validatedTag("a/ b c /d"), (ValidatedTag{"a/b c/d", "#a/b c/d#"}));
  EXPECT_EQ(validatedTag("Café"), (ValidatedTag{"Café", "#Café"}));
  for (const char* bad : {"/", "", "  / ", "`x`", "a/#"})
    EXPECT_EQ(storeErrorOf([&] { validatedTag(bad); }), StoreError::invalidTag(bad)) << bad;
}

TEST(MissingTagLiterals, AddsEachTagOnceByKey) {
  EXPECT_EQ(missingTagLiterals({"Work"}, {"work", "home", "HOME", "two words"}, std::nullopt),
            (std::vector<std::string>{"#home", "#two words#"}));
  const RequiredTag inbox{"inbox", CanonicalKey::make("inbox")};
  // A subtag satisfies the required tag, whether carried or requested in the same call.
  EXPECT_TRUE(missingTagLiterals({"Inbox/later"}, {}, inbox).empty());
  EXPECT_EQ(missingTagLiterals({}, {"inbox/x"}, inbox), (std::vector<std::string>{"#inbox/x"}));
  // "inboxes" only begins with the same letters.
  EXPECT_EQ(missingTagLiterals({"inboxes"}, {}, inbox), (std::vector<std::string>{"#inbox"}));
  EXPECT_EQ(storeErrorOf([] {
              missingTagLiterals({}, {"ok", "/"}, std::nullopt);
            }),
            StoreError::invalidTag("/"));
}

TEST(TextRemovingTags, RemovesOccurrencesWithOneNeighbouringSpace) {
  const auto exactly = [](std::string key) {
    return [key](const std::string& path) { return CanonicalKey::make(path) == key; };
  };
  const auto subtree = [](std::string key) {
    return [key](const std::string& path) { return isInTagSubtree(CanonicalKey::make(path), key); };
  };
  struct Case {
    const char* text;
    TagPredicate select;
    std::optional<std::string> expected;
  };
  const Case table[] = {
      {"Notes #work #work/alpha", exactly("work"), "Notes #work/alpha"},
      {"before #work after", exactly("work"), "before after"},
      {"#work after", exactly("work"), "after"},
      {"Title\n- #work\nBody", exactly("work"), "Title\nBody"},
      {"Title\n#WORK\n\nBody", exactly("work"), "Title\n\nBody"},
      {"Title\n1. [x] #work\nEnd", exactly("work"), "Title\nEnd"},
      {"A #two words# b", exactly("two words"), "A b"},
      {"a\r\n#work x\r\n", exactly("work"), "a\nx\n"},
      {"#work #work/x #workshop", subtree("work"), "#workshop"},
      // The byte order mark stays in front of the first line.
      {"\xEF\xBB\xBF#work Title", exactly("work"), "\xEF\xBB\xBFTitle"},
      {"\xEF\xBB\xBFTitle #work", exactly("work"), "\xEF\xBB\xBFTitle"},
      {"no tags\r\n", exactly("work"), std::nullopt},
      {"`#work` in code", exactly("work"), std::nullopt},
  };
  for (const Case& c : table) EXPECT_EQ(textRemovingTags(c.text, c.select), c.expected) << c.text;
}

TEST(TextRenamingTags, RewritesMappedOccurrences) {
  const auto move = TagMove::of("work", "job");
  const TagMapping mapping = [&](const std::string& path) { return move.movedPath(path); };
  EXPECT_EQ(textRenamingTags("#work/alpha and #Work and #workshop", mapping),
            "#job/alpha and #job and #workshop");
  EXPECT_EQ(textRenamingTags("\xEF\xBB\xBF#work x #work", mapping), "\xEF\xBB\xBF#job x #job");
  EXPECT_EQ(textRenamingTags("nothing #else", mapping), std::nullopt);
  const auto toWords = TagMove::of("a", "two words");
  EXPECT_EQ(textRenamingTags("x #a y\r\n#a/b",
                             [&](const std::string& p) { return toWords.movedPath(p); }),
            "x #two words# y\n#two words/b#");
}

TEST(TextRenamingTags, FallsBackToClosingHashOrFails) {
  // "#b" would run into the following letters; only the closing form reads back.
  const TagMapping toB = [](const std::string& path) -> std::optional<std::string> {
    if (path == "a") return "b";
    return std::nullopt;
  };
  EXPECT_EQ(textRenamingTags("#a#x", toB), "#b#x");
  const TagMapping broken = [](const std::string& path) -> std::optional<std::string> {
    if (path == "a") return "`x`";
    return std::nullopt;
  };
  EXPECT_EQ(storeErrorOf([&] { textRenamingTags("see #a", broken); }),
            StoreError::invalidTag("`x`"));
}

TEST(TagPaths, MovedPathAndOwnSubtree) {
  struct Case {
    const char* path;
    const char* from;
    const char* to;
    std::optional<std::string> expected;
  };
  const Case table[] = {
      {"Work/Projects/Alpha", "work/projects", "Archive/2024", "Archive/2024/Alpha"},
      {"Work", "work", "Job", "Job"},
      {"WORK/a", "work", "job", "job/a"},
      {"Workshop", "work", "job", std::nullopt},
      {"a", "a/b", "c", std::nullopt},
      {" work / x ", "work", "two  words", "two words/x"},
  };
  for (const Case& c : table)
    EXPECT_EQ(movedTagPath(c.path, c.from, c.to), c.expected) << c.path << " " << c.from;

  EXPECT_TRUE(isTagIntoOwnSubtree("a", "A/b"));
  EXPECT_FALSE(isTagIntoOwnSubtree("a/b", "a"));
  EXPECT_FALSE(isTagIntoOwnSubtree("a", "A"));
  EXPECT_FALSE(isTagIntoOwnSubtree("a", "ab"));
  EXPECT_FALSE(isTagIntoOwnSubtree("/", "x/y"));
}

TEST(TagPins, TagPinKeysDropOneHashAtEachEndAndFold) {
  const std::string key = tagPinKey("work/projects");
  for (const char* pin :
       {"#Work/Projects#", "Work//Projects", "#work/projects", " Work / Projects"})
    EXPECT_EQ(tagPinKey(pin), key) << pin;
  // Only one "#" goes at each end.
  EXPECT_NE(tagPinKey("##work/projects"), key);
}

TEST(TagPins, PinsCarriedByTheTextIncludeAncestorsOfItsTags) {
  auto split = tagKeysOfText({"a", "#a/b", "a/b/c", "b", "A"}, "text #a/b");
  EXPECT_EQ(split.carried, (std::vector<std::string>{"a", "#a/b", "A"}));
  EXPECT_EQ(split.notCarried, (std::vector<std::string>{"a/b/c", "b"}));

  EXPECT_EQ(tagKeysOfText({}, "#a"), PinsOfText{});
  auto untagged = tagKeysOfText({"a", "a"}, "no tags");
  EXPECT_TRUE(untagged.carried.empty());
  EXPECT_EQ(untagged.notCarried, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace kivo
