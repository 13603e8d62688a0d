#include "links/note_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/backlinks.h"
#include "links/mention_link_error.h"
#include "store/note_store.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

using MentionsTest = StoreTest;
using Kind = MentionLinkError::Kind;

std::vector<std::string> ids(const std::vector<MentioningNote>& notes) {
  std::vector<std::string> result;
  for (const auto& note : notes) result.push_back(note.noteId);
  return result;
}

template <class F>
void expectMentionError(F&& body, Kind kind) {
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const MentionLinkError& error) {
    EXPECT_EQ(error.kind(), kind);
  }
}

TEST_F(MentionsTest, LinkedAndUnlinkedMentionsOfATitle) {
  insert("oak", "Oak\nabout trees", at(0));
  insert("prose", "Walk\nthe oak tree and Oaken cloak oak2", at(3));
  insert("linker", "Links\nsee [[Oak]] and [[oak/Bark|bark]]\n`[[Oak]]`", at(2));
  insert("locked", "Locked\n[[Oak]]", at(1));
  exec("UPDATE note SET isLocked = 1 WHERE id = 'locked'");
  insert("trashed", "Gone\nthe oak", at(4));
  store_.trash({"trashed"}, at(5));

  const Backlinks backlinks = NoteLinks(store_).backlinks("oak");
  EXPECT_TRUE(backlinks.canLink);
  EXPECT_EQ(ids(backlinks.linked), (std::vector<std::string>{"linker", "locked"}));
  EXPECT_FALSE(backlinks.linkedTruncated);
  const auto& linker = backlinks.linked[0];
  ASSERT_EQ(linker.mentions.size(), 2u);  // not the one inside code
  EXPECT_EQ(linker.mentions[0], (Mention{"linker", 1, {4, 11}, "see Oak and bark"}));
  EXPECT_EQ(linker.mentions[1].range, (ScalarRange{16, 33}));
  EXPECT_TRUE(backlinks.linked[1].mentions.empty());  // locked: listed, not read
  EXPECT_TRUE(backlinks.linked[1].isLocked);

  // A note that links is no unlinked candidate; the locked and trashed ones are not either.
  ASSERT_EQ(ids(backlinks.unlinked), std::vector<std::string>{"prose"});
  EXPECT_EQ(backlinks.unlinked[0].mentions,
            (std::vector<Mention>{{"prose", 1, {4, 7}, "the oak tree and Oaken cloak oak2"}}));
  EXPECT_FALSE(backlinks.unlinkedTruncated);

  EXPECT_EQ(NoteLinks(store_).backlinks("missing"), Backlinks::empty());
  insert("untitled", "", at(0));
  EXPECT_EQ(NoteLinks(store_).backlinks("untitled"), Backlinks::empty());
}

TEST_F(MentionsTest, ATitleThatResolvesElsewhereListsOnlyUnlinkedMentions) {
  insert("old", "Plan", at(0));
  insert("new", "Plan\nnewer", at(5));
  insert("user", "Use\n[[Plan]] and the plan", at(1));
  insert("prose", "Other\nthe plan again", at(2));

  const Backlinks old = NoteLinks(store_).backlinks("old");
  EXPECT_TRUE(old.linked.empty());
  EXPECT_FALSE(old.canLink);
  EXPECT_EQ(ids(old.unlinked), (std::vector<std::string>{"new", "prose"}));
  expectMentionError(
      [&] { NoteLinks(store_).linkMention(old.unlinked[1].mentions[0], "old", at(11)); },
      Kind::resolvesElsewhere);

  const Backlinks current = NoteLinks(store_).backlinks("new");
  EXPECT_EQ(ids(current.linked), std::vector<std::string>{"user"});
  EXPECT_TRUE(current.canLink);
}

TEST_F(MentionsTest, UnlinkedSearchStopsAtTheLimit) {
  insert("oak", "Oak", at(0));
  insert("a", "A\noak oak oak", at(3));
  insert("b", "B\noak", at(2));
  insert("c", "C\noak", at(1));

  const Backlinks two = NoteLinks(store_).backlinks("oak", 200, 2);
  ASSERT_EQ(ids(two.unlinked), std::vector<std::string>{"a"});
  EXPECT_EQ(two.unlinked[0].mentions.size(), 2u);
  EXPECT_TRUE(two.unlinkedTruncated);  // the third mention in the same note

  const Backlinks five = NoteLinks(store_).backlinks("oak", 200, 5);
  EXPECT_EQ(ids(five.unlinked), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(five.unlinkedTruncated);
}

TEST_F(MentionsTest, LinkingAMentionRewritesExactlyThatPlace) {
  insert("oak", "Oak", at(0));
  const Note source = insert("prose", "\xEF\xBB\xBFthe oak tree\nand oak", at(1));
  const Backlinks backlinks = NoteLinks(store_).backlinks("oak");
  ASSERT_EQ(backlinks.unlinked.size(), 1u);
  const Mention first = backlinks.unlinked[0].mentions[0];
  EXPECT_EQ(first.range, (ScalarRange{4, 7}));

  const LinkRewriteResult result = NoteLinks(store_).linkMention(first, "oak", at(20));
  const std::string linked = "\xEF\xBB\xBFthe [[Oak]] tree\nand oak";
  const Note stored = *store_.note("prose");
  EXPECT_EQ(stored.text, linked);
  EXPECT_EQ(stored.revision, source.revision + 1);
  EXPECT_EQ(stored.modifiedAt, at(20));
  EXPECT_EQ(result.changedNoteIds, std::vector<std::string>{"prose"});
  EXPECT_EQ(result.previousTexts.at("prose"), source.text);
  EXPECT_EQ(result.rewrittenTexts.at("prose"), linked);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM wiki_link WHERE sourceNoteId = 'prose'"), 1);

  // The same mention again no longer matches what the note holds.
  expectMentionError([&] { NoteLinks(store_).linkMention(first, "oak", at(21)); }, Kind::stale);
  EXPECT_EQ(store_.note("prose")->text, linked);
}

TEST_F(MentionsTest, LinkingLeavesTheRestOfTheTextByteForByte) {
  insert("oak", "Oak", at(0));
  insert("prose", "P\nthe oak tree\n\xFF and \xC3", at(1));
  NoteLinks(store_).linkMention({"prose", 1, {4, 7}, ""}, "oak", at(2));
  EXPECT_EQ(store_.note("prose")->text, "P\nthe [[Oak]] tree\n\xFF and \xC3");

  // A mention after an ill-formed byte on its own line is found where the parser counts it.
  insert("after", "A\n\xFF oak", at(1));
  NoteLinks(store_).linkMention({"after", 1, {2, 5}, ""}, "oak", at(2));
  EXPECT_EQ(store_.note("after")->text, "A\n\xFF [[Oak]]");
}

TEST_F(MentionsTest, ObserveNotesRunsAfterCommitsThatChangeNotes) {
  WaitingExecutor main;
  int changes = 0;
  auto token = store_.observeNotes(main, {}, [&] { ++changes; });
  EXPECT_EQ(changes, 0);  // starting is no change
  store_.createNote("x", at(1));
  ASSERT_TRUE(main.runAfter(1));
  EXPECT_EQ(changes, 1);
}

TEST_F(MentionsTest, LinkingRefusals) {
  insert("oak", "Oak\nthe oak itself", at(0));
  insert("bracket", "x]y", at(0));
  insert("archived", "A\nthe oak", at(1));
  store_.archive({"archived"}, at(2));
  insert("readonly", "R\nthe oak", at(1));
  store_.setReadOnly("readonly", true);
  insert("prose", "P\nthe oak and x]y", at(1));

  const Mention inArchived{"archived", 1, {4, 7}, ""};
  expectMentionError([&] { NoteLinks(store_).linkMention(inArchived, "oak", at(9)); },
                     Kind::notEditable);
  expectMentionError(
      [&] {
        NoteLinks(store_).linkMention({"readonly", 1, {4, 7}, ""}, "oak", at(9));
      },
      Kind::notEditable);
  expectMentionError(
      [&] {
        NoteLinks(store_).linkMention({"oak", 1, {4, 7}, ""}, "oak", at(9));
      },
      Kind::sameNote);
  expectMentionError(
      [&] {
        NoteLinks(store_).linkMention({"prose", 1, {12, 15}, ""}, "bracket", at(9));
      },
      Kind::titleNotLinkable);
  expectMentionError(
      [&] {
        NoteLinks(store_).linkMention({"prose", 1, {5, 8}, ""}, "oak", at(9));
      },
      Kind::stale);
  EXPECT_EQ(test::errorOf<StoreError>([&] {
              NoteLinks(store_).linkMention({"prose", 1, {4, 7}, ""}, "missing", at(9));
            }),
            StoreError::noteNotFound("missing"));
  EXPECT_EQ(store_.note("prose")->revision, 1);
}

TEST_F(MentionsTest, FollowingWikiLinks) {
  // A missing title creates the note, inside a workspace with its tag.
  const WikiLinkTarget created =
      NoteLinks(store_).wikiLinkTarget("  New   Idea ", std::nullopt, "", std::nullopt, at(1));
  EXPECT_TRUE(created.created);
  EXPECT_EQ(created.caretOffset, 10);
  EXPECT_EQ(store_.note(created.noteId)->text, "# New Idea");
  // Found again afterwards instead of made twice.
  const WikiLinkTarget again =
      NoteLinks(store_).wikiLinkTarget("new idea", std::nullopt, "", std::nullopt, at(2));
  EXPECT_EQ(again, (WikiLinkTarget{created.noteId, std::nullopt, false, std::nullopt}));

  const WikiLinkTarget inWorkspace =
      NoteLinks(store_).wikiLinkTarget("Käse", std::nullopt, "", Workspace("work"), at(3));
  EXPECT_EQ(store_.note(inWorkspace.noteId)->text, "# Käse\n#work");
  EXPECT_EQ(inWorkspace.caretOffset, 6);

  insert("old", "Plan\n# Intro\n# Intro", at(0));
  insert("new", "Plan\n## Intro", at(5));
  EXPECT_EQ(NoteLinks(store_).wikiLinkTarget("Plan", std::nullopt, "", std::nullopt, at(6)).noteId,
            "new");
  // A link with formatting finds the note titled by its visible text.
  EXPECT_EQ(
      NoteLinks(store_).wikiLinkTarget("*Plan*", std::nullopt, "", std::nullopt, at(6)).noteId,
      "new");
  // [[/Intro]] inside a note lands on that note's first heading Intro.
  const WikiLinkTarget self =
      NoteLinks(store_).wikiLinkTarget("", std::string("intro"), "old", std::nullopt, at(6));
  EXPECT_EQ(self.noteId, "old");
  EXPECT_EQ(self.headingIndex, store_.headingIndex("old", "Intro"));
  EXPECT_TRUE(self.headingIndex.has_value());
  EXPECT_THROW(NoteLinks(store_).wikiLinkTarget(" ", std::nullopt, "", std::nullopt, at(6)),
               StoreError);
  EXPECT_EQ(store_.noteIdForTitle(" plan "), "new");
}

TEST_F(MentionsTest, BearNotesAreFoundByTheirImportReference) {
  insert("imported", "From Bear", at(0));
  exec("INSERT INTO external_ref (source, externalId, noteId) VALUES ('bear', 'a b', 'imported')");
  EXPECT_EQ(store_.noteIdForBearNote("a b"), "imported");
  EXPECT_EQ(store_.noteIdForBearNote("a%20b"), std::nullopt);
}

}  // namespace
}  // namespace kivo::test
