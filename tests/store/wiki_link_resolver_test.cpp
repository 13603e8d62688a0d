#include "store/wiki_link_resolver.h"

#include <gtest/gtest.h>

#include "store/note_store.h"
#include "store/title_lookup.h"
#include "test_support/links_fixture.h"

namespace kivo::test {
namespace {

using Target = WikiLinkResolver::Target;

class ResolverTest : public LinksTest {
 protected:
  std::optional<Target> resolve(const std::string& link, const std::string& from = "src") {
    return store_.resolveWikiLink(refOf(link), from);
  }
  std::optional<std::string> byTitle(const std::string& title, const std::string& scope = "1 = 1",
                                     const std::vector<DatabaseValue>& arguments = {}) {
    return db_.read(
        [&](Connection& c) { return TitleLookup::noteIdByTitle(title, scope, arguments, c); });
  }
};

TEST_F(ResolverTest, DuplicateTitlesPickDifferentNotesForLinksAndForLookup) {
  insert("n1", "Trip\nolder");
  insert("n2", "trip\nnewer");
  setModifiedAt("n1", at(5));
  setModifiedAt("n2", at(10));
  EXPECT_EQ(resolve("[[Trip]]"), (Target{"n2", std::nullopt}));
  EXPECT_EQ(byTitle("Trip"), "n2");

  // Equal times: links go to the greater id, automation to the smaller one.
  setModifiedAt("n1", at(10));
  EXPECT_EQ(resolve("[[TRIP]]"), (Target{"n2", std::nullopt}));
  EXPECT_EQ(byTitle("TRIP"), "n1");
}

TEST_F(ResolverTest, LocationsThatLinksAndLookupReach) {
  insert("arch", "Archived");
  insert("gone", "Trashed");
  insert("del", "Deleted");
  store_.archive({"arch"}, at(1));
  store_.trash({"gone"}, at(1));
  exec("UPDATE note SET deletedAt = ? WHERE id = 'del'", at(2));

  EXPECT_EQ(resolve("[[Archived]]"), (Target{"arch", std::nullopt}));
  EXPECT_EQ(byTitle("Archived"), std::nullopt);
  for (const char* link : {"[[Trashed]]", "[[Deleted]]", "[[Nobody/Heading]]"})
    EXPECT_EQ(resolve(link), std::nullopt) << link;
  EXPECT_EQ(byTitle("Trashed"), std::nullopt);
  EXPECT_EQ(byTitle("Deleted"), std::nullopt);
}

TEST_F(ResolverTest, Headings) {
  insert("trip", "Trip\n# Day one\ntext\n## DAY  ONE\n# Packing");
  const auto ordinal = [&](const char* heading) {
    return scalar<std::int64_t>("SELECT ordinal FROM heading WHERE noteId = 'trip' AND text = ?",
                                heading);
  };
  // Case and runs of whitespace do not matter; the first equal heading wins.
  EXPECT_EQ(resolve("[[Trip/ Day  One ]]"), (Target{"trip", ordinal("Day one")}));
  EXPECT_EQ(resolve("[[Trip/Missing]]"), (Target{"trip", std::nullopt}));
  // Same-note links need no note lookup, not even of the containing note.
  EXPECT_EQ(resolve("[[/Packing]]", "trip"), (Target{"trip", ordinal("Packing")}));
  EXPECT_EQ(resolve("[[/Packing]]", "ghost"), (Target{"ghost", std::nullopt}));
}

TEST_F(ResolverTest, TitleLookupKeys) {
  const struct {
    const char* title;
    std::vector<std::string> keys;
  } cases[] = {
      {" \t ", {}},
      {"Trip Plan", {"trip plan"}},
      {"Trip  Plan", {"trip plan", "trip  plan"}},
      {" Straße ", {"strasse", " strasse "}},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleLookup::titleLookupKeys(c.title), c.keys) << c.title;
}

TEST_F(ResolverTest, LookupFindsEitherKeyWithinTheScope) {
  insert("a", "Trip  Plan");
  // A note indexed with the spacing as typed is still found by its typed title.
  exec("UPDATE note SET titleKey = 'trip  plan' WHERE id = 'a'");
  EXPECT_EQ(byTitle("Trip  Plan"), "a");
  EXPECT_EQ(byTitle("Trip Plan"), std::nullopt);
  EXPECT_EQ(byTitle("   "), std::nullopt);

  insert("b", "Other");
  EXPECT_EQ(byTitle("Other", "n.id = ?", {std::string("b")}), "b");
  EXPECT_EQ(byTitle("Other", "n.id != ?", {std::string("b")}), std::nullopt);
}

}  // namespace
}  // namespace kivo::test
