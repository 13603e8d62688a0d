#include <gtest/gtest.h>

#include "db/note_privacy.h"
#include "store/link_rewrite.h"
#include "store/note_store.h"
#include "test_support/error_of.h"
#include "test_support/links_fixture.h"

namespace kivo::test {
namespace {

using Ids = std::vector<std::string>;

class RewriteTest : public LinksTest {
 protected:
  // Renames note `id` by committing `newText`, then rewrites the links to it.
  LinkRewriteResult rename(const std::string& id, const std::string& newText,
                           const std::set<std::string>& unsaved = {},
                           const std::set<std::string>& editing = {}) {
    const LinkTargetState before = *store_.linkTargetState(id);
    edit(id, newText, at(50));
    return LinkRewrites::rewriteWikiLinks(store_, id, before, unsaved, editing, at(100));
  }
};

TEST_F(RewriteTest, TitleAndHeadingRenameFollowsEverywhereButSkipsProtectedNotes) {
  insert("trip", "Trip\n# Day One\nSee [[/Day One]] and [[Trip/Day One]]");
  insert("o", "Plan: [[Trip/Day One|first day]], [[trip]] and [[/Day One]]");
  insert("arch", "Archived\n[[ Trip ]]");
  insert("lock", "Locked\n[[Trip]]");
  insert("ro", "Read only\n[[Trip]]");
  insert("open", "Open\n[[Trip]]");
  store_.archive({"arch"}, at(1));
  exec("UPDATE note SET isLocked = 1 WHERE id = 'lock'");
  store_.setReadOnly("ro", true);
  const std::int64_t before = revision("o");

  const auto result =
      rename("trip", "Journey\n# Day 1\nSee [[/Day One]] and [[Trip/Day One]]", {"open"});

  EXPECT_EQ(text("o"), "Plan: [[Journey/Day 1|first day]], [[Journey]] and [[/Day One]]");
  EXPECT_EQ(text("trip"), "Journey\n# Day 1\nSee [[/Day 1]] and [[Journey/Day 1]]");
  EXPECT_EQ(text("arch"), "Archived\n[[ Journey ]]");
  EXPECT_EQ(revision("o"), before + 1);
  EXPECT_EQ(modifiedAt("o"), at(100));
  EXPECT_EQ(result.changedNoteIds, (Ids{"arch", "o", "trip"}));
  EXPECT_EQ(result.skippedLocked, Ids{"lock"});
  EXPECT_EQ(result.skippedReadOnly, Ids{"ro"});
  EXPECT_EQ(result.skippedUnsaved, Ids{"open"});
  EXPECT_EQ(text("lock"), "Locked\n[[Trip]]");
  EXPECT_EQ(text("ro"), "Read only\n[[Trip]]");
  EXPECT_EQ(text("open"), "Open\n[[Trip]]");
  EXPECT_FALSE(result.deferred);
  EXPECT_EQ(result.previousTexts.at("o"),
            "Plan: [[Trip/Day One|first day]], [[trip]] and [[/Day One]]");
  EXPECT_EQ(result.rewrittenTexts.at("o"), text("o"));
  // The link index follows the new texts.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM wiki_link WHERE targetKey = 'journey'"), 4);
}

TEST_F(RewriteTest, NoRenameWritesNothing) {
  insert("trip", "Trip\n# Day One");
  insert("o", "Other\n[[Trip/Day One]]");
  const struct {
    const char* name;
    std::string newText;
  } cases[] = {
      {"case only", "trip\n# day  one"},
      {"title emptied", ""},
      {"heading added", "Trip\n# Day One\n# Two"},
  };
  for (const auto& c : cases) {
    const std::int64_t before = revision("o");
    const auto result = rename("trip", c.newText);
    EXPECT_EQ(result, LinkRewriteResult{}) << c.name;
    EXPECT_EQ(revision("o"), before) << c.name;
    edit("trip", "Trip\n# Day One", at(60));
  }
}

TEST_F(RewriteTest, AnEditedNoteDefersEverything) {
  insert("trip", "Trip");
  insert("a", "A\n[[Trip]]");
  insert("b", "B\n[[Trip]]");
  insert("lock", "Locked\n[[Trip]]");
  exec("UPDATE note SET isLocked = 1 WHERE id = 'lock'");

  // A locked note would not change, so editing it defers nothing.
  auto result = rename("trip", "Journey", {}, {"lock"});
  EXPECT_EQ(result.changedNoteIds, (Ids{"a", "b"}));

  const std::int64_t before = revision("a");
  result = rename("trip", "Voyage", {}, {"b"});
  LinkRewriteResult deferred;
  deferred.deferred = true;
  EXPECT_EQ(result, deferred);
  EXPECT_EQ(text("a"), "A\n[[Journey]]");
  EXPECT_EQ(revision("a"), before);
}

TEST_F(RewriteTest, TitleLinksStayWhenTheOldTitleReachedAnotherNote) {
  insert("trip", "Trip\n# Day One\n[[/Day One]]");
  insert("other", "Trip\nthe other one");
  insert("o", "Other\n[[Trip]] [[Trip/Day One]]");
  setModifiedAt("trip", at(1));
  setModifiedAt("other", at(2));

  const auto result = rename("trip", "Journey\n# Day 1\n[[/Day One]]");
  EXPECT_EQ(text("o"), "Other\n[[Trip]] [[Trip/Day One]]");
  EXPECT_EQ(text("trip"), "Journey\n# Day 1\n[[/Day 1]]");
  EXPECT_EQ(result.changedNoteIds, Ids{"trip"});
}

TEST_F(RewriteTest, MissingNoteAndPendingTransitionFailWithoutWriting) {
  EXPECT_EQ(test::errorOf<StoreError>([&] {
              LinkRewrites::rewriteWikiLinks(store_, "nope", LinkTargetState::fromText("X", at(0)),
                                             {}, {}, at(1));
            }),
            StoreError::noteNotFound("nope"));

  insert("trip", "Trip");
  insert("a", "A\n[[Trip]]");
  insert("b", "B\n[[Trip]]");
  exec("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES ('b', 1, '[]')");
  const LinkTargetState before = *store_.linkTargetState("trip");
  edit("trip", "Journey", at(50));
  EXPECT_EQ(test::errorOf<NotePrivacyError>(
                [&] { LinkRewrites::rewriteWikiLinks(store_, "trip", before, {}, {}, at(100)); }),
            NotePrivacyError(NotePrivacyError::Kind::cleanupPending));
  EXPECT_EQ(text("a"), "A\n[[Trip]]");
}

TEST_F(RewriteTest, UndoAndRedoSpareNotesEditedSince) {
  insert("trip", "Trip");
  insert("a", "Café [[Trip]]");
  insert("b", "Café [[Trip]]");
  insert("c", "C\n[[Trip]]");
  const auto result = rename("trip", "Journey");
  ASSERT_EQ(result.changedNoteIds, (Ids{"a", "b", "c"}));

  // Only a change of composition still counts as an edit.
  exec("UPDATE note SET text = ? WHERE id = 'b'", std::string("Cafe\xCC\x81 [[Journey]]"));
  edit("c", "C\n[[Journey]] edited", at(150));
  const std::int64_t before = revision("a");

  EXPECT_EQ(LinkRewrites::undoLinkRewrite(store_, result, at(200)), Ids{"a"});
  EXPECT_EQ(text("a"), "Café [[Trip]]");
  EXPECT_EQ(revision("a"), before + 1);
  EXPECT_EQ(modifiedAt("a"), at(200));
  EXPECT_EQ(text("c"), "C\n[[Journey]] edited");

  EXPECT_EQ(LinkRewrites::redoLinkRewrite(store_, result, at(300)), Ids{"a"});
  EXPECT_EQ(text("a"), "Café [[Journey]]");

  store_.deletePermanently({"a", "b", "c"});
  EXPECT_EQ(LinkRewrites::undoLinkRewrite(store_, result, at(400)), Ids{});
}

TEST_F(RewriteTest, UndoOfALockedNoteRollsBackEveryNote) {
  insert("trip", "Trip");
  insert("a", "A\n[[Trip]]");
  insert("b", "B\n[[Trip]]");
  const auto result = rename("trip", "Journey");
  exec("UPDATE note SET isLocked = 1 WHERE id = 'b'");
  EXPECT_EQ(
      test::errorOf<StoreError>([&] { LinkRewrites::undoLinkRewrite(store_, result, at(200)); }),
      StoreError::noteLocked("b"));
  EXPECT_EQ(text("a"), "A\n[[Journey]]");
}

}  // namespace
}  // namespace kivo::test
