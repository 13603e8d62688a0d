#include <gtest/gtest.h>

#include "store/note_store.h"
#include "store/tag_rewrite.h"
#include "test_support/links_fixture.h"

namespace kivo::test {
namespace {

using Ids = std::vector<std::string>;

class TagUndoTest : public LinksTest {
 protected:
  bool notePinned(const std::string& id, const std::string& key) {
    return *scalar<bool>(
        "SELECT EXISTS (SELECT 1 FROM note_pin p JOIN tag t ON t.id = p.tagId "
        "WHERE p.noteId = ? AND t.pathKey = ?)",
        id, key);
  }
  std::vector<std::string> workspaces() {
    return textColumn(db_, "SELECT pathKey FROM workspace ORDER BY pathKey");
  }

  // Two notes tagged #work, the tag with an icon and a sidebar pin, one note pinned in it,
  // and the tag used as a workspace.
  void setUpWork() {
    insert("n1", "One #work");
    insert("n2", "Two #work/sub");
    store_.setTagIcon("work", "briefcase");
    store_.setTagPinned("work", true);
    store_.setPinned({"n1"}, true, "work");
    store_.recordWorkspaceUse(Workspace("work"), at(1));
  }
};

TEST_F(TagUndoTest, UndoOfARenameBringsBackTheTagWithItsIconPinsAndWorkspace) {
  setUpWork();
  const auto result = TagRewrites::renameTag(store_, "work", "job", at(5), false);
  ASSERT_EQ(text("n1"), "One #job");
  ASSERT_TRUE(tagExists("job"));

  EXPECT_EQ(TagRewrites::undoTagRewrite(store_, result, at(10)), (Ids{"n1", "n2"}));
  EXPECT_EQ(text("n1"), "One #work");
  EXPECT_EQ(text("n2"), "Two #work/sub");
  EXPECT_EQ(modifiedAt("n1"), at(10));
  EXPECT_EQ(icon("work"), "briefcase");
  EXPECT_TRUE(pinned("work"));
  EXPECT_TRUE(notePinned("n1", "work"));
  EXPECT_FALSE(tagExists("job"));
  EXPECT_FALSE(tagExists("job/sub"));
  EXPECT_EQ(workspaces(), Ids{"work"});
}

TEST_F(TagUndoTest, UndoKeepsANoteEditedSinceAndTheTagItCarries) {
  setUpWork();
  const auto result = TagRewrites::renameTag(store_, "work", "job", at(5), false);
  edit("n1", "One #job edited", at(6));

  EXPECT_EQ(TagRewrites::undoTagRewrite(store_, result, at(10)), Ids{"n2"});
  EXPECT_EQ(text("n1"), "One #job edited");
  EXPECT_EQ(text("n2"), "Two #work/sub");
  EXPECT_TRUE(tagExists("job"));
  // n2 carries #work again through work/sub, so its sidebar pin comes back; the edited note's
  // pin on the tag does not.
  EXPECT_TRUE(pinned("work"));
  EXPECT_FALSE(notePinned("n1", "work"));

  // Undoing again restores no text and leaves the rows as they are.
  EXPECT_EQ(TagRewrites::undoTagRewrite(store_, result, at(11)), Ids{});
  EXPECT_EQ(icon("work"), "briefcase");
}

TEST_F(TagUndoTest, UndoOfAMergeGivesTheExistingTagItsOwnStateBack) {
  insert("n1", "One #chores");
  insert("n2", "Two #Tasks");
  store_.setTagIcon("chores", "broom");
  store_.setTagIcon("tasks", "list");
  store_.setTagPinned("tasks", true);
  const auto result = TagRewrites::renameTag(store_, "chores", "tasks", at(5), false);
  ASSERT_EQ(text("n1"), "One #tasks");

  EXPECT_EQ(TagRewrites::undoTagRewrite(store_, result, at(10)), Ids{"n1"});
  EXPECT_EQ(text("n1"), "One #chores");
  EXPECT_EQ(text("n2"), "Two #Tasks");
  EXPECT_EQ(scalar<std::string>("SELECT displayPath FROM tag WHERE pathKey = 'tasks'"), "Tasks");
  EXPECT_EQ(icon("tasks"), "list");
  EXPECT_TRUE(pinned("tasks"));
  EXPECT_EQ(icon("chores"), "broom");
}

TEST_F(TagUndoTest, UndoOfADeletePinsAgainOnlyATagNotesCarryAgain) {
  insert("n1", "One #home");
  store_.setTagPinned("home", true);
  const auto result = TagRewrites::deleteTag(store_, "home", at(5), false);
  ASSERT_FALSE(tagExists("home"));
  edit("n1", "One edited", at(6));

  EXPECT_EQ(TagRewrites::undoTagRewrite(store_, result, at(10)), Ids{});
  EXPECT_FALSE(tagExists("home"));

  insert("n2", "Two #garden");
  store_.setTagPinned("garden", true);
  const auto kept = TagRewrites::deleteTag(store_, "garden", at(20), false);
  EXPECT_EQ(TagRewrites::undoTagRewrite(store_, kept, at(21)), Ids{"n2"});
  EXPECT_TRUE(pinned("garden"));
}

TEST_F(TagUndoTest, UndoOfATypeChangeRestoresTextsOnly) {
  insert("n1", "One");
  insert("n2", "Two #keep");
  const auto result = TagRewrites::setNoteType(store_, NoteType::idea, {"n1", "n2"}, at(5), false);
  ASSERT_EQ(result.changedNoteIds.size(), 2u);
  EXPECT_EQ(TagRewrites::undoTagRewrite(store_, result, at(10)), (Ids{"n1", "n2"}));
  EXPECT_EQ(text("n1"), "One");
  EXPECT_EQ(text("n2"), "Two #keep");
  EXPECT_FALSE(tagExists("idea"));
  EXPECT_TRUE(tagExists("keep"));
}

}  // namespace
}  // namespace kivo::test
