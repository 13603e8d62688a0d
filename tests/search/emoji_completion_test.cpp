/*
 * Builds emoji tables from small JSON lists and compares the labels a query brings back, in order,
 * so a change in ranking shows as a changed list. The ranking cases share one decoded table, while
 * the cap and failure tests make their own. The last test goes through the shared table and the
 * provider that the shipped list feeds.
 */
#include "search/emoji_completion.h"

#include <gtest/gtest.h>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using Strings = std::vector<std::string>;

Strings labels(const std::vector<CompletionItem>& items) {
  Strings out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

// Decoded on the first call and reused after that. The last entry has no English name, so its
// label can only come from the German list.
const EmojiTable& sample() {
  static const EmojiTable table(EmojiTable::decode(R"([
    {"e": "🐱", "en": ["cat face", "pet"], "de": ["Katzengesicht", "Haustier"]},
    {"e": "🐈", "en": ["cat"], "de": ["Katze"]},
    {"e": "🎉", "en": ["party popper", "celebrate"], "de": ["Konfettibombe", "feiern"]},
    {"e": "🍳", "en": ["cooking"], "de": ["Pfanne", "kochen"]},
    {"e": "🦆", "en": ["duck"], "de": ["Ente"]},
    {"e": "🗓", "en": [], "de": ["Kalender"]}
  ])"));
  return table;
}

TEST(EmojiCompletion, TiersByNameKeywordAndContainment) {
  const struct {
    const char* query;
    Strings expected;
  } cases[] = {
      // Equal name first, then names beginning with the query, in file order.
      {"cat", {"🐈 cat", "🐱 cat face"}},
      {"  CAT  ", {"🐈 cat", "🐱 cat face"}},
      // A word inside a name.
      {"face", {"🐱 cat face"}},
      // The German name shows when it matches better.
      {"katze", {"🐈 Katze", "🐱 Katzengesicht"}},
      // Found only through a keyword: the first name shows.
      {"feier", {"🎉 party popper"}},
      {"koch", {"🍳 cooking"}},
      // Inside a word of a name, after every keyword match.
      {"pp", {"🎉 party popper"}},
      {"e", {"🦆 Ente", "🐱 cat face", "🐈 Katze", "🎉 party popper", "🍳 Pfanne", "🗓 Kalender"}},
      {"   ", {}},
      {"zzz", {}},
  };
  // For "e", Ente begins with the query and leads; the others hold it inside a name and keep file
  // order. 🐈 shows Katze there because "cat" has no e.
  for (const auto& c : cases)
    EXPECT_EQ(labels(sample().completions(c.query)), c.expected) << c.query;
  auto items = sample().completions("duck");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].insert, "🦆");
  EXPECT_FALSE(items[0].detail);
}

TEST(EmojiCompletion, AtMostThirty) {
  std::string json = "[";
  // All forty names begin with the query, so the result is as long as kLimit lets it be.
  for (int i = 0; i < 40; ++i)
    json += std::string(i ? "," : "") + R"({"e":"x","en":["star )" + std::to_string(i) +
            R"("],"de":[]})";
  EmojiTable table(EmojiTable::decode(json + "]"));
  EXPECT_EQ(table.completions("star").size(), EmojiTable::kLimit);
}

TEST(EmojiCompletion, UnusableFileLogsOnceAndOffersNothing) {
  TempDir dir;
  // This is well-formed JSON, but the entry has no "de" list, which is enough to make the file
  // unusable.
  writeFileDurably(dir.path() / "bad.json", R"([{"e": "x", "en": ["a"]}])");
  for (const auto& file : {dir.path() / "missing.json", dir.path() / "bad.json"}) {
    // A new capture per file makes the count of one apply to each file, and it spans the query
    // too, which must not log again.
    ScopedLogCapture capture;
    EmojiTable table = EmojiTable::load(file);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.completions("a").empty());
    EXPECT_EQ(capture.count(LogLevel::error, "emoji.json: "), 1u);
  }
}

TEST(EmojiCompletion, ShippedListLoads) {
  EXPECT_GT(EmojiTable::shared().size(), 100u);
  auto items = CompletionProvider::emojiCompletions("rocket");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].insert, "🚀");
}

}  // namespace
}  // namespace kivo::test
