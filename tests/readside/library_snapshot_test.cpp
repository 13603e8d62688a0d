/*
 * Reads tag trees, library snapshots and snapshot observations from a small library and compares
 * them with expected values. Notes added with text bring their own tags, while the fixture's
 * helpers write tag, link and note rows directly, so a test can mix both in one tree. The tree
 * tests flatten the result to one line of text; the snapshot tests change settings, pins and notes
 * between reads. In the observation test the first value comes within the call, and later ones by
 * running the waiting executor.
 */
#include "readside/library_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>

#include "readside/library_queries.h"
#include "store/setting_key.h"
#include "test_support/library_fixture.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

using Strings = std::vector<std::string>;

// Tag rows written by hand, for trees the indexer would not produce.
class TagTreeTest : public LibraryTest {
 protected:
  void tag(const std::string& key, const std::string& path, bool pinned = false,
           std::optional<std::string> icon = std::nullopt) {
    sql("INSERT INTO tag (id, pathKey, displayPath, isPinned, iconName) VALUES (?, ?, ?, ?, ?)",
        "t-" + key, key, path, pinned, icon);
  }
  // The tag's id is looked up by its key, so a key without a tag row links nothing and raises no
  // error: create the tag first, with tag() or by adding a note that carries it.
  void carry(const std::string& noteId, const std::string& key, bool direct = true) {
    sql("INSERT INTO note_tag (noteId, tagId, isDirect) SELECT ?, id, ? FROM tag WHERE pathKey = ?",
        noteId, direct, key);
  }
  void bareNote(const std::string& id) {
    sql("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, '', ?, ?)", id, now, now);
  }
  std::vector<TagNode> tree(const std::optional<Workspace>& workspace = std::nullopt) {
    return db.read([&](Connection& c) { return LibraryQueries::tagTree(workspace, c); });
  }
  // "name(count)" with children in brackets, for whole-tree comparisons.
  static std::string outline(const std::vector<TagNode>& nodes) {
    std::string out;
    for (const TagNode& node : nodes) {
      if (!out.empty()) out += " ";
      out += node.name + "(" + std::to_string(node.noteCount) + ")";
      if (!node.children.empty()) out += "[" + outline(node.children) + "]";
    }
    return out;
  }
};

TEST_F(TagTreeTest, SiblingsSortNaturallyThenByKey) {
  add("n1", "#Tag 2# #tag 10# #Tag 1#");
  add("n2", "#box/Tag 2# #box/tag 10# #box/Tag 1#");
  // Compared as folded text, tag 10 would come before tag 2; digits are taken as a number, so it
  // comes last, at the root as well as under box.
  EXPECT_EQ(outline(tree()), "box(1)[Tag 1(1) Tag 2(1) tag 10(1)] Tag 1(1) Tag 2(1) tag 10(1)");

  // Names equal to the collation (differing in case only) fall back to the key.
  tag("b-key", "Same");
  tag("a-key", "same");
  // Without a note these unpinned tags would be left out of the tree. The b-key row was inserted
  // first, so finding a-key before it can't come from insertion order.
  carry("n1", "b-key");
  carry("n1", "a-key");
  std::vector<TagNode> roots = tree();
  Strings keys;
  for (const auto& node : roots) keys.push_back(node.id);
  EXPECT_EQ(keys, (Strings{"box", "a-key", "b-key", "tag 1", "tag 2", "tag 10"}));
}

TEST_F(TagTreeTest, NestedTagsCountEachNoteOnce) {
  add("n1", "#a/b/c");
  add("n2", "#a/b #a/b/c");
  add("n3", "#a");
  const std::vector<TagNode> roots = tree();
  // A parent counts the distinct notes in its subtree. n2 carries both a/b and a/b/c, so adding up
  // per tag would give b three (one for a/b, two for a/b/c) where only n1 and n2 are there.
  EXPECT_EQ(outline(roots), "a(3)[b(2)[c(2)]]");
  EXPECT_EQ(roots[0].children[0].children[0].path, "a/b/c");
  EXPECT_EQ(roots[0].children[0].children[0].id, "a/b/c");
}

TEST_F(TagTreeTest, MissingAncestorsAreSynthesizedFromTheDisplayPath) {
  tag("x/y/z", "X/Y/Z");
  tag("x/y/w", "X/Y/W");
  bareNote("n1");
  bareNote("n2");
  carry("n1", "x/y/z");
  carry("n2", "x/y/w");
  const std::vector<TagNode> roots = tree();
  EXPECT_EQ(outline(roots), "X(2)[Y(2)[W(1) Z(1)]]");
  // Only the two leaf rows exist. The id of a synthesized parent follows the key and its path the
  // display path, hence x/y beside X/Y.
  EXPECT_EQ(roots[0].children[0].path, "X/Y");
  EXPECT_EQ(roots[0].children[0].id, "x/y");
  EXPECT_FALSE(roots[0].isPinned);
  EXPECT_EQ(roots[0].iconName, std::nullopt);
}

TEST_F(TagTreeTest, EmptyPinnedAndTypeTags) {
  add("n1", "#idea #idea/x #log");
  tag("empty", "empty");
  tag("pinned", "pinned", true, "star.fill");
  tag("parent", "parent");
  tag("parent/child", "parent/child", true);
  add("trashed", "#gone");
  sql("UPDATE note SET location = 'trash' WHERE id = 'trashed'");

  // Type tags only appear as parents; empty tags only when pinned; trashed notes do not count.
  const std::vector<TagNode> roots = tree();
  // log has no child, and empty and gone have no counted note, so all three drop out. parent has
  // no note and no pin of its own and stays only because its child is pinned.
  EXPECT_EQ(outline(roots), "idea(1)[x(1)] parent(0)[child(0)] pinned(0)");
  EXPECT_EQ(roots[2].iconName, "star.fill");
  EXPECT_TRUE(roots[2].isPinned);

  // Inside a workspace, empty pinned tags are hidden and counts stay within it.
  add("n2", "#idea/x #work");
  // Outside the workspace idea would count two notes, n1 and n2; only n2 carries work, so both
  // tags count one.
  EXPECT_EQ(outline(tree(Workspace("work"))), "idea(1)[x(1)] work(1)");
}

TEST_F(LibraryTest, EmptyLibrarySnapshot) {
  const LibrarySnapshot snapshot = db.read([&](Connection& c) {
    return LibraryQueries::snapshot(SidebarScope::notes(), std::nullopt, now, calendar, c);
  });
  EXPECT_EQ(snapshot, LibrarySnapshot::empty());
  EXPECT_TRUE(snapshot.workspaceExists);
}

TEST_F(LibraryTest, SnapshotFollowsTheSortSettingAndTheWorkspace) {
  add("old", "Zulu #work", utc("2026-03-01 08:00:00.000"));
  add("new", "Alpha #work", utc("2026-03-02 08:00:00.000"));
  sql("UPDATE tag SET isPinned = 1 WHERE pathKey = 'work'");
  db.write([](Connection& c) {
    Workspace::recordUse(Workspace("work"), utc("2026-03-03 08:00:00.000"), c);
  });
  auto read = [&](const std::optional<Workspace>& workspace) {
    return db.read([&](Connection& c) {
      return LibraryQueries::snapshot(SidebarScope::notes(), workspace, now, calendar, c);
    });
  };
  LibrarySnapshot snapshot = read(Workspace("work"));
  EXPECT_EQ(snapshot.sort, NoteSort::modifiedDescending);
  EXPECT_EQ(ids(snapshot.items), (Strings{"new", "old"}));
  EXPECT_EQ(snapshot.counts.notes, 2);
  EXPECT_EQ(snapshot.workspaceChoices,
            (WorkspaceChoices{{Workspace("work")}, {Workspace("work")}}));
  EXPECT_TRUE(snapshot.workspaceExists);

  sql("INSERT INTO setting (key, value) VALUES ('noteSort', ?)",
      SettingKeys::noteSort.encode(NoteSort::titleDescending));
  // Descending title order puts Zulu, the older note, first. That is the reverse of the date
  // order, so the setting must have been read.
  EXPECT_EQ(ids(read(std::nullopt).items), (Strings{"old", "new"}));

  // A workspace whose tag is gone reads as empty, not as an error.
  snapshot = read(Workspace("deleted"));
  EXPECT_FALSE(snapshot.workspaceExists);
  EXPECT_TRUE(snapshot.items.empty());
  EXPECT_EQ(snapshot.counts, SidebarCounts{});

  // An unreadable setting falls back to the default order.
  sql("UPDATE setting SET value = '\"sideways\"' WHERE key = 'noteSort'");
  EXPECT_EQ(read(std::nullopt).sort, NoteSort::modifiedDescending);
}

TEST_F(LibraryTest, ObservationDeliversOncePerRelevantCommit) {
  WaitingExecutor main;
  std::vector<LibrarySnapshot> values;
  std::atomic<int> dateReads = 0;
  add("first", "First #work");
  ObservationToken token = LibraryQueries::observeSnapshot(
      SidebarScope::notes(), std::nullopt, db, calendar,
      [&] {
        ++dateReads;
        return now;
      },
      main, [](std::exception_ptr) { FAIL() << "no error expected"; },
      [&](const LibrarySnapshot& s) { values.push_back(s); });
  ASSERT_EQ(values.size(), 1u);  // delivered before the call returned
  EXPECT_EQ(ids(values[0].items), Strings{"first"});
  EXPECT_EQ(dateReads, 1);

  // A table the snapshot never reads: no fetch, no value. Then a note: one value.
  sql("INSERT INTO external_ref (source, externalId, noteId) VALUES ('x', '1', 'first')");
  add("second", "Second");
  ASSERT_TRUE(main.runAfter(1));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(ids(values[1].items), (Strings{"first", "second"}));

  // The setting table was read too.
  sql("INSERT INTO setting (key, value) VALUES ('noteSort', ?)",
      SettingKeys::noteSort.encode(NoteSort::titleDescending));
  ASSERT_TRUE(main.runAfter(2));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2].sort, NoteSort::titleDescending);

  // A write that changes nothing shown delivers nothing; after cancelling, nothing at all.
  sql("UPDATE setting SET value = value WHERE key = 'noteSort'");
  token.cancel();
  // Both writes from here on go to tables the snapshot reads, so the count staying at three shows
  // that nothing is delivered once the token is cancelled.
  add("third", "Third");
  sql("INSERT INTO setting (key, value) VALUES ('tagPosition', '\"top\"')");
  main.runAfter(0);
  EXPECT_EQ(values.size(), 3u);
}

}  // namespace
}  // namespace kivo::test
