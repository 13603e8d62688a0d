/*
 * Checks the suggestions offered while a note is edited: tags, titles for links between notes, and
 * headings of a linked note. Each test fills a library, asks the provider and compares the labels
 * in order, since the ranking is the main result. Candidates are ranked first by how they match
 * the query and then by a rule of their kind: use for tags, recency for titles, position for
 * headings. Titles are kept between calls and need an explicit invalidation, and the last test
 * covers the JSON form of requests and items.
 */
#include "search/completion_provider.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/tag_icons.h"
#include "test_support/library_fixture.h"

namespace kivo::test {
namespace {

using std::chrono::hours;
using Strings = std::vector<std::string>;

// Keeps the order and any duplicates, so a comparison also checks the ranking and that nothing is
// listed twice.
Strings labels(const std::vector<CompletionItem>& items) {
  Strings out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

class CompletionTest : public RecentLibraryTest {
 protected:
  CompletionProvider provider{db};
};

TEST_F(CompletionTest, TagsRankedByTierThenUse) {
  add("edited", "Edited\n#only-here #project/alpha");
  add("a", "A\n#project/alpha #my tag# #idea");
  add("b", "B\n#project/beta #idea");
  add("c", "C\n#idea #alphabet");
  add("gone", "Gone\n#trashed-tag");
  // Moved after it was added, so the tag and its link to the note exist and the note's location
  // alone has to keep the tag out.
  sql("UPDATE note SET location = 'trash' WHERE id = 'gone'");

  // Every tag another live note uses; most used first, then by folded path.
  auto all = provider.tagCompletions("", "edited");
  // "idea" is used by three notes and "project" by two, through its children alpha and beta. The
  // other four have one use each and follow by path. The edited note counts for nothing:
  // "only-here" is missing, and "project/alpha" has one use instead of two.
  EXPECT_EQ(labels(all),
            (Strings{"idea", "project", "alphabet", "my tag", "project/alpha", "project/beta"}));
  EXPECT_EQ(all[0].detail, "3");

  // Prefix, then a word of the path, then anywhere.
  EXPECT_EQ(labels(provider.tagCompletions("alp", "edited")),
            (Strings{"alphabet", "project/alpha"}));
  EXPECT_EQ(labels(provider.tagCompletions("ject", "edited")),
            (Strings{"project", "project/alpha", "project/beta"}));
  EXPECT_TRUE(provider.tagCompletions("only", "edited").empty());
  EXPECT_TRUE(provider.tagCompletions("trashed", "edited").empty());
}

TEST_F(CompletionTest, TagInsertTextAndIcon) {
  add("a", "A\n#my tag# #idea #books");
  sql("UPDATE tag SET iconName = 'star.fill' WHERE pathKey = 'idea'");
  auto items = provider.tagCompletions("", "other");
  // Looking up a missing label gives an empty item, so a tag that was not offered fails its
  // comparison instead of stopping the test.
  std::map<std::string, CompletionItem> byLabel;
  for (const auto& item : items) byLabel[item.label] = item;
  // A tag with a space needs the closing mark, or it would end at the first word. Both forms add a
  // space, so that typing can go on.
  EXPECT_EQ(byLabel["my tag"].insert, "#my tag# ");
  EXPECT_EQ(byLabel["idea"].insert, "#idea ");
  // An icon stored with the tag takes precedence; the tags without one get theirs from their name.
  EXPECT_EQ(byLabel["idea"].icon, "star.fill");
  EXPECT_EQ(byLabel["my tag"].icon, TagIcons::icon("my tag", std::nullopt));
  EXPECT_EQ(byLabel["books"].icon, TagIcons::suggestedSymbol("books"));

  auto table = provider.tagIconTable();
  EXPECT_EQ(table["idea"], "star.fill");
  EXPECT_EQ(table["my tag"], TagIcons::suggestedSymbol("my tag"));
}

TEST_F(CompletionTest, NoteTitlesByTierWithArchivedAfterTheirTier) {
  // Matches the query but is the edited note itself, so it must not be offered.
  add("self", "Editing plan", now);
  add("exact", "plan", now - hours(1));
  // Newer than "Planning" and in the same tier, so that recency alone would put it first; being
  // archived places it behind. It still comes before "Next plan", which belongs to a lower tier.
  add("prefixArch", "Planets", now - hours(2));
  sql("UPDATE note SET location = 'archive' WHERE id = 'prefixArch'");
  add("exactArch", "PLAN ", now - hours(3));
  add("prefix", "Planning", now - hours(4));
  add("word", "Next plan", now - hours(5));
  add("inside", "Airplane", now - hours(6));
  add("scattered", "P-l-a-n-e", now - hours(7));
  add("slash", "a/b", now - hours(8));
  add("bracket", "x [y] plan", now - hours(9));
  add("pipe", "plan | other", now - hours(10));

  auto items = provider.wikiLinkCompletions("plan", "self");
  // The title key of "PLAN " equals "plan": only the newer of the two is listed.
  EXPECT_EQ(labels(items),
            (Strings{"plan", "Planning", "Planets", "Next plan", "Airplane", "P-l-a-n-e"}));
  EXPECT_EQ(items[2].detail, "Archive");

  auto all = provider.wikiLinkCompletions("", "self");
  Strings allLabels = labels(all);
  EXPECT_EQ(std::count(allLabels.begin(), allLabels.end(), "Editing plan"), 0);  // edited note
  // An empty query puts every title in one tier, so the archived note drops to the very end.
  EXPECT_EQ(allLabels.back(), "Planets");  // archived notes follow the others
  auto slash = std::find_if(all.begin(), all.end(), [](auto& i) { return i.label == "a/b"; });
  ASSERT_NE(slash, all.end());
  // The inserted text has one backslash before the slash, while the label shows the title as it
  // is. Titles with square brackets or a bar are not offered at all, as the next two checks show.
  EXPECT_EQ(slash->insert, "a\\/b");
  EXPECT_EQ(std::count(allLabels.begin(), allLabels.end(), "x [y] plan"), 0);
  EXPECT_EQ(std::count(allLabels.begin(), allLabels.end(), "plan | other"), 0);
}

TEST_F(CompletionTest, NoteTitlesStopAtFiftyAndFollowInvalidation) {
  for (int i = 0; i < 60; ++i) add("n" + std::to_string(i), "Note " + std::to_string(i));
  // All sixty titles match, so it is the limit that cuts the list. This call also loads the titles
  // that the next steps rely on.
  EXPECT_EQ(provider.wikiLinkCompletions("note", "x").size(), CompletionProvider::kLimit);
  // Changes the row behind the provider's back, key included. The old titles keep being served
  // until they are invalidated.
  sql("UPDATE note SET title = 'Renamed', titleKey = 'renamed' WHERE id = 'n0'");
  EXPECT_TRUE(provider.wikiLinkCompletions("renamed", "x").empty());
  provider.invalidateTitles();
  EXPECT_EQ(labels(provider.wikiLinkCompletions("renamed", "x")), Strings{"Renamed"});
}

TEST_F(CompletionTest, CancelledTitleCompletionThrows) {
  add("a", "Alpha");
  std::stop_source source;
  // Requested before the call, so the result does not depend on timing.
  source.request_stop();
  EXPECT_THROW(provider.wikiLinkCompletions("a", "x", source.get_token()), Cancelled);
}

TEST_F(CompletionTest, HeadingsOfTheNewestLiveNoteOfTheTitle) {
  // Three notes share the title. The trashed one is the newest but not live, and this one is four
  // hours older than "trip", so the headings come from "trip" alone.
  add("old", "Trip\n# Old plan", now - hours(5));
  add("trip", "Trip\n# Packing\n## Day one\ntext\n## Plan | B\n### Budget and plans\n# [x]",
      now - hours(1));
  add("trashedTrip", "Trip\n# Trashed", now);
  sql("UPDATE note SET location = 'trash' WHERE id = 'trashedTrip'");

  auto all = provider.headingCompletions("  trip ", "", "edited", std::nullopt, std::nullopt);
  // The title is matched without regard to case or outer spaces. The headings with a bar or square
  // brackets are left out, and the first line "Trip" is not a heading.
  EXPECT_EQ(labels(all), (Strings{"Packing", "Day one", "Budget and plans"}));
  EXPECT_EQ(all[0].detail, "H1");
  EXPECT_EQ(all[1].detail, "H2");
  EXPECT_EQ(all[2].detail, "H3");
  EXPECT_EQ(all[1].insert, "Day one");

  // Prefix, word start, inside, then scattered; document order within a rank.
  EXPECT_EQ(labels(provider.headingCompletions("Trip", "p", "edited", std::nullopt, std::nullopt)),
            (Strings{"Packing", "Budget and plans"}));
  // "an" starts the word "and" in the last heading, which therefore comes first. In "Packing" and
  // "Day one" its letters are merely scattered, so those two follow in document order.
  EXPECT_EQ(labels(provider.headingCompletions("Trip", "an", "edited", std::nullopt, {})),
            (Strings{"Budget and plans", "Packing", "Day one"}));
  EXPECT_EQ(labels(provider.headingCompletions("Trip", "dyn", "edited", std::nullopt, {})),
            Strings{"Day one"});
  EXPECT_TRUE(provider.headingCompletions("Nowhere", "", "edited", std::nullopt, {}).empty());
}

TEST_F(CompletionTest, HeadingsOfTheEditedNoteComeFromItsCurrentText) {
  add("me", "Me\n# Saved");
  // An empty title stands for the edited note. "Typed" occurs in the passed text and not in the
  // stored one, so finding it proves which of the two was read.
  auto live = provider.headingCompletions("", "", "me", std::string("Me\n# Saved\n## Typed"), 7);
  EXPECT_EQ(labels(live), (Strings{"Saved", "Typed"}));
  // A title of spaces counts as empty too, and without a passed text the stored one is used.
  auto stored = provider.headingCompletions(" ", "", "me", std::nullopt, std::nullopt);
  EXPECT_EQ(labels(stored), Strings{"Saved"});
}

TEST_F(CompletionTest, RequestDispatchAndJson) {
  add("a", "A\n#idea");
  CompletionRequest request{"other", "r1", CompletionKind::tag, "id", std::nullopt};
  // The request's kind selects the list. Its note is "other", so the tag of note "a" counts as
  // used elsewhere.
  EXPECT_EQ(labels(provider.completions(request, std::nullopt, std::nullopt)), Strings{"idea"});
  request.kind = CompletionKind::emoji;
  request.query = "   ";
  // A query of spaces gives no emoji rather than a full list.
  EXPECT_TRUE(provider.completions(request, std::nullopt, std::nullopt).empty());

  auto json = nlohmann::ordered_json::parse(
      R"({"noteId":"n","requestId":"r","kind":"heading","query":"q","noteTitle":"Trip"})");
  CompletionRequest decoded = completionRequestFromJson(json);
  EXPECT_EQ(decoded, (CompletionRequest{"n", "r", CompletionKind::heading, "q", "Trip"}));
  // Writing the decoded request back yields the same fields, so nothing is lost on the way.
  EXPECT_EQ(completionRequestToJson(decoded), json);
  // An unknown kind and a missing one are refused with the same type of error, not replaced by a
  // default.
  json["kind"] = "snippet";
  EXPECT_THROW(completionRequestFromJson(json), CompletionDecodeError);
  json.erase("kind");
  EXPECT_THROW(completionRequestFromJson(json), CompletionDecodeError);

  nlohmann::ordered_json item = CompletionItem{"l", "i", std::nullopt, "star"};
  // An absent detail is left out instead of being written as null, and reading the item back gives
  // an absent detail again.
  EXPECT_EQ(item.dump(), R"({"label":"l","insert":"i","icon":"star"})");
  EXPECT_EQ(item.get<CompletionItem>(), (CompletionItem{"l", "i", std::nullopt, "star"}));
  // The text to insert is required, so an item with just a label is refused.
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"label":"l"})").get<CompletionItem>(),
               CompletionDecodeError);
}

}  // namespace
}  // namespace kivo::test
