#include "links/note_history.h"

#include <gtest/gtest.h>

#include "links/legacy_names.h"

namespace kivo::test {
namespace {

const auto kAll = [](const std::string&) { return true; };

TEST(NoteHistoryTest, CapacityTrimsTheOldestAndRevisitsKeepForwardEntries) {
  NoteHistory one(0);
  one.visit("a");
  one.visit("b");
  EXPECT_EQ(one.entries, std::vector<std::string>{"b"});

  NoteHistory history(3);
  for (const char* id : {"a", "b", "c", "d"}) history.visit(id);
  EXPECT_EQ(history.entries, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(history.current(), "d");

  EXPECT_EQ(history.back(kAll), "c");
  history.visit("c");  // the current note again
  EXPECT_TRUE(history.canGoForward());
  history.visit("x");  // another note drops the forward entries
  EXPECT_EQ(history.entries, (std::vector<std::string>{"b", "c", "x"}));
  EXPECT_FALSE(history.canGoForward());
}

TEST(NoteHistoryTest, BackAndForwardSkipRejectedEntriesWithoutRemovingThem) {
  NoteHistory history;
  EXPECT_EQ(history.back(kAll), std::nullopt);
  EXPECT_FALSE(history.canGoBack());
  for (const char* id : {"a", "b", "c"}) history.visit(id);
  const auto notB = [](const std::string& id) { return id != "b"; };
  EXPECT_EQ(history.back(notB), "a");
  EXPECT_EQ(history.index, 0u);
  EXPECT_EQ(history.back(kAll), std::nullopt);  // at the first entry
  EXPECT_EQ(history.forward(notB), "c");
  EXPECT_EQ(history.entries.size(), 3u);

  const auto none = [](const std::string&) { return false; };
  EXPECT_EQ(history.back(none), std::nullopt);
  EXPECT_EQ(history.current(), "c");
  EXPECT_TRUE(history.canGoBack());  // enabled even though nothing behind is accepted
}

TEST(LegacyNamesTest, ThemeRenamesMapBothDefaultThemes) {
  const auto& renames = LegacyNames::themeRenames();
  EXPECT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames.at(std::string(LegacyNames::redThemeId)), "kivo-red");
  EXPECT_EQ(renames.at(std::string(LegacyNames::darkThemeId)), "kivo-dark");
}

}  // namespace
}  // namespace kivo::test
