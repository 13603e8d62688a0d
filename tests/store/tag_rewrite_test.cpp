#include "store/tag_rewrite.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/canonical_key.h"

#include "db/note_privacy.h"
#include "store/note_store.h"
#include "store/tag_text.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using TagRewriteTest = StoreTest;

TEST_F(TagRewriteTest, RenameRewritesSubtagsMovesPinsAndSkipsLockedAndReadOnly) {
  insert("a1", "One #work/alpha\n#work");
  insert("a2", "Two #Work");
  insert("b1", "Locked #work");
  insert("b2", "Read only #work/alpha");
  insert("c1", "Other #workshop");
  store_.setPinned({"a1"}, true, "work/alpha");
  lock("b1");
  makeReadOnly("b2");
  store_.trash({"a2"}, at(1));  // trashed notes are rewritten too

  const auto result = TagRewrites::renameTag(store_, "work", "job", at(5), false);
  EXPECT_EQ(text("a1"), "One #job/alpha\n#job");
  EXPECT_EQ(text("a2"), "Two #job");
  EXPECT_EQ(text("b1"), "Locked #work");
  EXPECT_EQ(text("b2"), "Read only #work/alpha");
  EXPECT_EQ(text("c1"), "Other #workshop");
  EXPECT_EQ(result.changedNoteIds, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(result.skippedLocked, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(result.skippedReadOnly, (std::vector<std::string>{"b2"}));
  EXPECT_TRUE(result.didChange);
  EXPECT_EQ(result.previousTexts.at("a1"), "One #work/alpha\n#work");
  EXPECT_EQ(result.rewrittenTexts.at("a1"), "One #job/alpha\n#job");
  EXPECT_EQ(result.subtreeKeys, (std::vector<std::string>{"work", "job"}));
  EXPECT_EQ(result.previousNotePins,
            (std::vector<TagRewriteResult::NotePinState>{{"a1", "work/alpha"}}));
  EXPECT_EQ(pinKeys("a1"), (std::vector<std::string>{"job/alpha"}));
  // The skipped notes still carry the old tags.
  EXPECT_TRUE(tagExists("work"));
  EXPECT_TRUE(tagExists("work/alpha"));
  EXPECT_TRUE(tagExists("job/alpha"));
}

TEST_F(TagRewriteTest, RenameRefusals) {
  insert("n", "x #a #project");
  const struct {
    const char* from;
    const char* to;
    StoreError error;
  } cases[] = {
      {"project", "Idea", StoreError::reservedTagName("Idea")},
      {"project", " REF ", StoreError::reservedTagName(" REF ")},
      {"a", "A/b", StoreError::tagIntoOwnSubtree("a", "A/b")},
      {"a", "//", StoreError::invalidTag("//")},
      {"a", "`x`", StoreError::invalidTag("`x`")},
      {"missing", "missing", StoreError::tagNotFound("missing")},
      {"/", "b", StoreError::tagNotFound("/")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { TagRewrites::renameTag(store_, c.from, c.to, at(1), false); }), c.error)
        << c.from;
  EXPECT_EQ(revision("n"), 1);

  // The same path is no rename; a path below a type name is allowed.
  EXPECT_EQ(TagRewrites::renameTag(store_, " a ", "a", at(1), false), TagRewriteResult{});
  EXPECT_EQ(revision("n"), 1);
  TagRewrites::renameTag(store_, "project", "idea/old", at(1), false);
  EXPECT_EQ(text("n"), "x #a #idea/old");
}

TEST_F(TagRewriteTest, RenameWritesClosingHashAndMovesUpTheHierarchy) {
  insert("n", "x #a y\n#a/b/c");
  TagRewrites::renameTag(store_, "a", "two words", at(1), false);
  EXPECT_EQ(text("n"), "x #two words# y\n#two words/b/c#");
  // Moving a subtag up merges its subtree into the target.
  TagRewrites::renameTag(store_, "two words/b", "two words", at(2), false);
  EXPECT_EQ(text("n"), "x #two words# y\n#two words/c#");
}

TEST_F(TagRewriteTest, CaseOnlyRenameKeepsTheRowWithItsIconAndPin) {
  insert("n", "#Work");
  store_.setTagIcon("work", "briefcase");
  store_.setTagPinned("work", true);
  const auto result = TagRewrites::renameTag(store_, "Work", "work", at(1), false);
  EXPECT_EQ(text("n"), "#work");
  EXPECT_EQ(result.subtreeKeys, (std::vector<std::string>{"work", "work"}));
  EXPECT_EQ(scalar<std::string>("SELECT displayPath FROM tag WHERE pathKey = 'work'"), "work");
  EXPECT_EQ(icon("work"), "briefcase");
  EXPECT_TRUE(pinned("work"));
}

TEST_F(TagRewriteTest, MergeCarriesIconAndPinAndDropsTheSource) {
  insert("n1", "#chores");
  insert("n2", "#tasks");
  insert("n3", "#errands");
  store_.setTagIcon("chores", "broom");
  store_.setTagPinned("chores", true);
  store_.setTagIcon("tasks", "checklist");
  store_.setTagIcon("errands", "car");

  TagRewrites::renameTag(store_, "chores", "tasks", at(1), false);
  EXPECT_EQ(text("n1"), "#tasks");
  EXPECT_FALSE(tagExists("chores"));
  EXPECT_EQ(icon("tasks"), "checklist");  // its own icon wins
  EXPECT_TRUE(pinned("tasks"));

  store_.setTagIcon("tasks", std::nullopt);
  TagRewrites::renameTag(store_, "errands", "tasks", at(2), false);
  EXPECT_EQ(icon("tasks"), "car");  // no icon of its own: takes the source's
  EXPECT_FALSE(tagExists("errands"));
}

TEST_F(TagRewriteTest, PinnedRootMovedBelowAnotherTagLosesItsPin) {
  insert("n", "#inbox");
  store_.setTagPinned("inbox", true);
  const auto result = TagRewrites::renameTag(store_, "inbox", "areas/inbox", at(1), false);
  EXPECT_EQ(text("n"), "#areas/inbox");
  EXPECT_FALSE(tagExists("inbox"));
  EXPECT_FALSE(pinned("areas/inbox"));
  EXPECT_EQ(
      result.previousTagRows,
      (std::vector<TagRewriteResult::TagRowState>{{"inbox", "inbox", std::nullopt, true, true}}));
}

TEST_F(TagRewriteTest, RenameMovesWorkspaceRows) {
  insert("n", "#work/x #job/x");
  store_.recordWorkspaceUse(Workspace("work/x"), at(10));
  store_.recordWorkspaceUse(Workspace("job/x"), at(5));
  store_.recordWorkspaceUse(Workspace("workshop"), at(1));
  const auto result = TagRewrites::renameTag(store_, "work", "job", at(20), false);
  EXPECT_EQ(result.previousWorkspaceRows,
            (std::vector<Workspace::RecentRow>{{"job/x", "job/x", roundToMilliseconds(at(5))},
                                               {"work/x", "work/x", at(10)}}));
  const auto rows = db_.read([](Connection& c) {
    return Workspace::allRows({"job", "work", "workshop"}, c);
  });
  // The later of the two uses is kept.
  EXPECT_EQ(rows, (std::vector<Workspace::RecentRow>{{"job/x", "job/x", at(10)},
                                                     {"workshop", "workshop", at(1)}}));
}

TEST_F(TagRewriteTest, RenameRollsBackWhenOneNoteCannotBeWritten) {
  insert("n1", "#work");
  insert("n2", "#work");
  exec("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES ('n2', 1, '[]')");
  EXPECT_EQ(test::errorOf<NotePrivacyError>(
                [&] { TagRewrites::renameTag(store_, "work", "job", at(1), false); }),
            NotePrivacyError(NotePrivacyError::Kind::cleanupPending));
  EXPECT_EQ(text("n1"), "#work");
  EXPECT_EQ(revision("n1"), 1);
  EXPECT_FALSE(tagExists("job"));
}

TEST_F(TagRewriteTest, RenameKeepsModifiedAtOnRequest) {
  insert("n1", "#a", at(0));
  insert("n2", "#b", at(0));
  TagRewrites::renameTag(store_, "a", "c", at(9), true);
  TagRewrites::renameTag(store_, "b", "d", at(9), false);
  EXPECT_EQ(scalar<std::string>("SELECT modifiedAt FROM note WHERE id = 'n1'"),
            formatTimestamp(at(0)));
  EXPECT_EQ(scalar<std::string>("SELECT modifiedAt FROM note WHERE id = 'n2'"),
            formatTimestamp(at(9)));
  EXPECT_EQ(revision("n1"), 2);
}

TEST_F(TagRewriteTest, DeleteRemovesTheSubtreeFromEditableNotes) {
  insert("n1", "Notes #work #work/x #workshop\n- #work/y");
  insert("n2", "#work");
  store_.setTagIcon("work", "briefcase");
  store_.setTagPinned("work", true);
  store_.setPinned({"n2"}, true, "work");

  const auto result = TagRewrites::deleteTag(store_, "Work", at(1), false);
  EXPECT_EQ(text("n1"), "Notes #workshop");
  EXPECT_EQ(text("n2"), "");
  EXPECT_EQ(result.changedNoteIds, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(result.subtreeKeys, (std::vector<std::string>{"work"}));
  EXPECT_TRUE(result.didChange);
  for (const char* key : {"work", "work/x", "work/y"}) EXPECT_FALSE(tagExists(key)) << key;
  EXPECT_TRUE(tagExists("workshop"));
  EXPECT_TRUE(pinKeys("n2").empty());
  EXPECT_EQ(refusal([&] { TagRewrites::deleteTag(store_, "work", at(2), false); }),
            StoreError::tagNotFound("work"));
}

TEST_F(TagRewriteTest, DeleteWithALockedCarrierClearsNoRow) {
  insert("n1", "#work");
  insert("n2", "#work");
  lock("n2");
  store_.setTagIcon("work", "briefcase");
  const auto result = TagRewrites::deleteTag(store_, "work", at(1), false);
  EXPECT_EQ(text("n1"), "");
  EXPECT_EQ(result.skippedLocked, (std::vector<std::string>{"n2"}));
  EXPECT_EQ(icon("work"), "briefcase");
}

TEST_F(TagRewriteTest, DidChangeSeesTagRowsWhenNoNoteWasRewritten) {
  insert("n", "#work");
  lock("n");
  store_.setTagPinned("work", true);
  // Only a locked note carries it: nothing is rewritten, but "job" now stands pinned beside it.
  auto result = TagRewrites::renameTag(store_, "work", "job", at(1), false);
  EXPECT_TRUE(result.changedNoteIds.empty());
  EXPECT_TRUE(result.didChange);
  EXPECT_TRUE(pinned("job"));
  EXPECT_TRUE(pinned("work"));

  insert("m", "#plain");
  lock("m");
  result = TagRewrites::renameTag(store_, "plain", "other", at(2), false);
  EXPECT_FALSE(result.didChange);
}

TEST_F(TagRewriteTest, RenamesLeaveNoUnusedTagAndKeepTheIdsOfTagsTheyDoNotMove) {
  insert("n1", "One #work/alpha #keep");
  insert("n2", "Two #work #keep/inner");
  insert("n3", "Three #work/alpha/deep #other");
  insert("n4", "Four #keep/inner/leaf");
  store_.setTagPinned("work", true);
  store_.setTagIcon("work/alpha", "briefcase");
  store_.setPinned({"n3"}, true, "work/alpha");
  auto ids = [&] {
    std::map<std::string, std::string> byKey;
    for (const auto& row : textColumn(db_, "SELECT pathKey || ' ' || id FROM tag"))
      byKey[row.substr(0, row.find(' '))] = row.substr(row.find(' ') + 1);
    return byKey;
  };
  const struct {
    const char* from;
    const char* to;
  } renames[] = {{"work", "job"},          {"job/alpha", "job"},  {"job", "keep/job"},
                 {"keep/inner", "inner"},  {"keep/job", "work"},  {"inner/leaf", "keep/inner"}};
  for (const auto& r : renames) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    const auto before = ids();
    TagRewrites::renameTag(store_, r.from, r.to, at(1), false);
    EXPECT_EQ(scalar<std::int64_t>(
                  "SELECT count(*) FROM tag WHERE isPinned = 0\n"
                  "AND NOT EXISTS (SELECT 1 FROM note_tag nt WHERE nt.tagId = tag.id)\n"
                  "AND NOT EXISTS (SELECT 1 FROM note_pin p WHERE p.tagId = tag.id)"),
              0);
    const std::string fromKey = CanonicalKey::make(r.from), toKey = CanonicalKey::make(r.to);
    for (const auto& [key, id] : ids()) {
      if (isInTagSubtree(key, fromKey) || isInTagSubtree(key, toKey) || !before.count(key))
        continue;
      EXPECT_EQ(id, before.at(key)) << key;
    }
  }
  EXPECT_EQ(text("n1"), "One #work #keep");
  EXPECT_EQ(text("n2"), "Two #work #inner");
  EXPECT_EQ(text("n3"), "Three #work/deep #other");
  EXPECT_EQ(text("n4"), "Four #keep/inner");
}

}  // namespace
}  // namespace kivo::test
