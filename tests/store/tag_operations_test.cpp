#include <gtest/gtest.h>

#include "store/note_store.h"
#include "store/tag_rewrite.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using TagOperationsTest = StoreTest;

TEST_F(TagOperationsTest, AddTagWritesEachMissingTagOnce) {
  insert("n1", "Title\nBody #Work");
  insert("n2", "Title\n#work/alpha");
  insert("n3", "---\na: 1\n---\nBody");
  makeReadOnly("n2");  // read-only notes are edited
  store_.addTags({"work", "two words"}, {"n1", "n2", "n1"}, TagPosition::bottom, at(1), false);
  EXPECT_EQ(text("n1"), "Title\nBody #Work\n#two words#");
  EXPECT_EQ(text("n2"), "Title\n#work/alpha\n#work\n#two words#");
  EXPECT_EQ(revision("n1"), 2);
  EXPECT_EQ(revision("n2"), 3);  // one write per added tag
  store_.addTag("x", {"n3"}, TagPosition::top, at(2), true);
  EXPECT_EQ(text("n3"), "---\na: 1\n---\n#x\nBody");
}

TEST_F(TagOperationsTest, AddTagRefusalsWriteNothing) {
  insert("n1", "One");
  insert("locked", "Locked");
  lock("locked");
  EXPECT_EQ(refusal([&] {
              store_.addTags({"ok", "/"}, {"n1"}, TagPosition::bottom, at(1), false);
            }),
            StoreError::invalidTag("/"));
  EXPECT_EQ(refusal([&] {
              store_.addTag("ok", {"n1", "gone"}, TagPosition::bottom, at(1), false);
            }),
            StoreError::noteNotFound("gone"));
  EXPECT_EQ(refusal([&] {
              store_.addTag("ok", {"n1", "locked"}, TagPosition::bottom, at(1), false);
            }),
            StoreError::noteLocked("locked"));
  EXPECT_EQ(text("n1"), "One");
  EXPECT_EQ(revision("n1"), 1);
}

TEST_F(TagOperationsTest, RemoveTagKeepsSubtagsAndDropsEmptiedLines) {
  insert("n1", "Notes #work #work/alpha");
  insert("n2", "Title\n- #work\nBody");
  insert("n3", "No tag here");
  makeReadOnly("n2");  // read-only notes are edited
  store_.removeTag("Work", {"n1", "n2", "n1", "n3"}, at(1), false);
  EXPECT_EQ(text("n1"), "Notes #work/alpha");
  EXPECT_EQ(text("n2"), "Title\nBody");
  EXPECT_EQ(revision("n1"), 2);
  EXPECT_EQ(revision("n3"), 1);

  // Each removed tag is its own write.
  insert("n4", "#a #b #c");
  store_.removeTags({"a", "c", "missing"}, {"n4"}, at(2), true);
  EXPECT_EQ(text("n4"), "#b");
  EXPECT_EQ(revision("n4"), 3);
}

TEST_F(TagOperationsTest, RemoveTagRefusalsRollBackEveryNote) {
  insert("n1", "#work");
  insert("locked", "#work");
  insert("lockedOther", "#home");
  lock("locked");
  lock("lockedOther");
  // A locked note without the tag is passed over.
  store_.removeTag("work", {"lockedOther", "n1"}, at(1), false);
  EXPECT_EQ(text("n1"), "");

  insert("n2", "#work");
  EXPECT_EQ(refusal([&] {
              store_.removeTag("work", {"n2", "locked"}, at(1), false);
            }),
            StoreError::noteLocked("locked"));
  EXPECT_EQ(refusal([&] {
              store_.removeTag("work", {"n2", "gone"}, at(1), false);
            }),
            StoreError::noteNotFound("gone"));
  EXPECT_EQ(text("n2"), "#work");
  EXPECT_EQ(revision("n2"), 1);
}

TEST_F(TagOperationsTest, IconAndPin) {
  insert("n", "#work/projects #home");
  store_.setTagIcon("Work", "briefcase");
  EXPECT_EQ(scalar<std::string>("SELECT iconName FROM tag WHERE pathKey = 'work'"), "briefcase");
  store_.setTagIcon("work", "");
  EXPECT_EQ(scalar<std::string>("SELECT iconName FROM tag WHERE pathKey = 'work'"), std::nullopt);
  EXPECT_EQ(refusal([&] { store_.setTagIcon("nope", "x"); }), StoreError::tagNotFound("nope"));

  EXPECT_EQ(refusal([&] { store_.setTagPinned("work / projects", true); }),
            StoreError::tagNotRoot("work / projects"));
  EXPECT_EQ(refusal([&] { store_.setTagPinned("nope", true); }), StoreError::tagNotFound("nope"));

  store_.setTagPinned("home", true);
  store_.setTagPinned("home", false);
  EXPECT_TRUE(tagExists("home"));  // notes still carry it

  // A pinned tag that no note carries vanishes when unpinned.
  store_.setTagPinned("home", true);
  store_.removeTag("home", {"n"}, at(1), false);
  EXPECT_TRUE(tagExists("home"));
  store_.setTagPinned("home", false);
  EXPECT_FALSE(tagExists("home"));
}

TEST_F(TagOperationsTest, CountSkipsTrashedLockedAndReadOnlyNotes) {
  insert("n1", "#work #work/alpha");
  insert("n2", "#work/alpha");
  insert("trashed", "#work");
  insert("locked", "#work");
  insert("readOnly", "#work");
  insert("other", "#workshop");
  store_.trash({"trashed"}, at(1));
  lock("locked");
  makeReadOnly("readOnly");
  EXPECT_EQ(store_.tagNoteCount("Work"), 2);
  EXPECT_EQ(store_.tagNoteCount("work/alpha"), 2);
  EXPECT_EQ(store_.tagNoteCount("nothing"), 0);
}

TEST_F(TagOperationsTest, SetNoteType) {
  insert("plain", "Title\nBody");
  insert("locked", "Locked");
  insert("readOnly", "Read only");
  insert("code", "Title\n```\ncode");
  lock("locked");
  makeReadOnly("readOnly");

  auto result = TagRewrites::setNoteType(
      store_, NoteType::idea, {"locked", "plain", "readOnly", "code", "plain"}, at(1), true);
  EXPECT_EQ(result.changedNoteIds, (std::vector<std::string>{"plain"}));
  EXPECT_EQ(result.skippedLocked, (std::vector<std::string>{"locked"}));
  EXPECT_EQ(result.skippedReadOnly, (std::vector<std::string>{"readOnly"}));
  EXPECT_EQ(result.skippedNotApplied, (std::vector<std::string>{"code"}));
  EXPECT_TRUE(result.didChange);
  EXPECT_EQ(result.previousTexts.at("plain"), "Title\nBody");
  EXPECT_EQ(result.rewrittenTexts.at("plain"), text("plain"));
  EXPECT_EQ(scalar<std::string>("SELECT noteType FROM note WHERE id = 'plain'"), "idea");
  EXPECT_TRUE(result.subtreeKeys.empty());

  result = TagRewrites::setNoteType(store_, NoteType::idea, {"plain"}, at(2), true);
  EXPECT_FALSE(result.didChange);
  EXPECT_EQ(revision("plain"), 2);

  insert("untyped", "Nothing");
  result = TagRewrites::setNoteType(store_, std::nullopt, {"untyped", "plain"}, at(3), true);
  EXPECT_TRUE(result.skippedNotApplied.empty());
  EXPECT_EQ(result.changedNoteIds, (std::vector<std::string>{"plain"}));
  EXPECT_EQ(scalar<std::string>("SELECT noteType FROM note WHERE id = 'plain'"), std::nullopt);

  EXPECT_EQ(refusal([&] {
              TagRewrites::setNoteType(store_, NoteType::log, {"plain", "gone"}, at(4), true);
            }),
            StoreError::noteNotFound("gone"));
  EXPECT_EQ(revision("plain"), 3);
}

}  // namespace
}  // namespace kivo::test
