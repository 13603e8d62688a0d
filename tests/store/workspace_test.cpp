#include "store/workspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unordered_set>

#include "db/app_database.h"
#include "db/note.h"
#include "test_support/db_test_support.h"

namespace kivo {
namespace {

using std::chrono::milliseconds;

Timestamp at(int seconds) { return Timestamp(milliseconds(1'765'000'000'000 + seconds * 1000)); }

class WorkspaceTest : public ::testing::Test {
 protected:
  void addTag(const std::string& path, bool pinned = false) {
    db.write([&](Connection& c) {
      c.execute("INSERT INTO tag (id, pathKey, displayPath, isPinned) VALUES (?, ?, ?, ?)",
                "id-" + path, Workspace(path).key(), path, pinned);
    });
  }
  void record(const std::string& path, int time) {
    db.write([&](Connection& c) { Workspace::recordUse(Workspace(path), at(time), c); });
  }
  std::vector<std::string> keys(const std::vector<Workspace>& list) {
    std::vector<std::string> result;
    for (const auto& w : list) result.push_back(w.path());
    return result;
  }
  std::vector<std::string> recent() {
    return keys(db.read([](Connection& c) { return Workspace::recentChoices(c); }));
  }
  std::vector<std::string> storedKeys() {
    return test::textColumn(db, "SELECT pathKey FROM workspace ORDER BY pathKey");
  }

  AppDatabase db = AppDatabase::inMemory();
};

TEST(Workspace, IdentityAndContainment) {
  const Workspace a("Work / Projects"), b("work/projects");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.key(), "work/projects");
  EXPECT_EQ(std::unordered_set<Workspace>({a, b}).size(), 1u);
  EXPECT_EQ((WorkspaceChoices{{a}, {}}), (WorkspaceChoices{{b}, {}}));
  EXPECT_NE((WorkspaceChoices{{a}, {}}), (WorkspaceChoices{{}, {a}}));

  const Workspace work("Work");
  EXPECT_TRUE(work.contains("WORK"));
  EXPECT_TRUE(work.contains("work/x/y"));
  EXPECT_FALSE(work.contains("workshop"));
  EXPECT_FALSE(work.contains("other/work"));
}

TEST(Workspace, ConditionRefusesAnAliasThatIsNotAnIdentifier) {
  const auto condition = Workspace("a").sqlCondition("n");
  EXPECT_EQ(condition.sql,
            "EXISTS (SELECT 1 FROM note_tag ws_nt WHERE ws_nt.noteId = n.id\n"
            "    AND ws_nt.tagId = (SELECT id FROM tag WHERE pathKey = ?))");
  EXPECT_EQ(condition.arguments, (std::vector<DatabaseValue>{std::string("a")}));
  for (const char* alias : {"", "n.id) OR (1", "1n", "n n"})
    EXPECT_THROW(Workspace("a").sqlCondition(alias), std::invalid_argument) << alias;
}

TEST_F(WorkspaceTest, ContainsNoteThroughAncestorRows) {
  addTag("work");
  addTag("work/alpha");
  db.write([](Connection& c) {
    Note note;
    note.id = "n1";
    note.createdAt = note.modifiedAt = at(0);
    note.insert(c);
    // The indexer lists a subtag's ancestors for the note too.
    c.execute("INSERT INTO note_tag (noteId, tagId, isDirect) VALUES ('n1', 'id-work/alpha', 1)");
    c.execute("INSERT INTO note_tag (noteId, tagId, isDirect) VALUES ('n1', 'id-work', 0)");
  });
  db.read([](Connection& c) {
    EXPECT_EQ(Workspace("Work").containsNote("n1", c), true);
    EXPECT_EQ(Workspace("work/beta").containsNote("n1", c), false);
    EXPECT_EQ(Workspace("work").containsNote("missing", c), std::nullopt);
    EXPECT_TRUE(Workspace("WORK").exists(c));
    EXPECT_FALSE(Workspace("home").exists(c));
  });
}

TEST_F(WorkspaceTest, PinnedChoicesAreRootTagsInNaturalOrder) {
  addTag("Project 10", true);
  addTag("project 2", true);
  addTag("alpha", true);
  addTag("Beta", true);
  addTag("beta/sub", true);
  addTag("gamma", false);
  EXPECT_EQ(keys(db.read([](Connection& c) { return Workspace::pinnedChoices(c); })),
            (std::vector<std::string>{"alpha", "Beta", "project 2", "Project 10"}));
}

TEST_F(WorkspaceTest, RecordingKeepsTheFiveMostRecent) {
  for (const char* path : {"a", "b", "c", "d", "e", "f"}) addTag(path);
  int time = 0;
  for (const char* path : {"a", "b", "c", "d", "e", "f"}) record(path, ++time);
  EXPECT_EQ(recent(), (std::vector<std::string>{"f", "e", "d", "c", "b"}));
  EXPECT_EQ(storedKeys(), (std::vector<std::string>{"b", "c", "d", "e", "f"}));

  // A repeated use overwrites the path and the time, even with an earlier time.
  record("D", 0);
  EXPECT_EQ(recent(), (std::vector<std::string>{"f", "e", "c", "b", "D"}));
}

TEST_F(WorkspaceTest, EqualTimesRankBySmallerKeyAndStaleRowsLinger) {
  for (const char* path : {"a", "b", "c", "d", "e", "f"}) addTag(path);
  record("gone", 10);  // no tag row: never offered, never counted against others
  record("b", 5);
  record("a", 5);
  EXPECT_EQ(recent(), (std::vector<std::string>{"a", "b"}));
  for (const char* path : {"c", "d", "e"}) record(path, 20);
  EXPECT_EQ(storedKeys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "gone"}));
  // "b" has five rows with tags ahead of it; the stale row only four newer ones.
  record("f", 30);
  EXPECT_EQ(storedKeys(), (std::vector<std::string>{"a", "c", "d", "e", "f", "gone"}));
  EXPECT_EQ(recent(), (std::vector<std::string>{"f", "c", "d", "e", "a"}));
  record("a", 40);
  EXPECT_EQ(storedKeys(), (std::vector<std::string>{"a", "c", "d", "e", "f"}));
}

TEST_F(WorkspaceTest, AllRowsTakesTheSubtreesInKeyOrder) {
  record("Work/x", 2);
  record("work", 1);
  record("workshop", 3);
  record("home", 4);
  const auto rows = db.read([](Connection& c) { return Workspace::allRows({"work"}, c); });
  EXPECT_EQ(rows, (std::vector<Workspace::RecentRow>{{"work", "work", at(1)},
                                                     {"work/x", "Work/x", at(2)}}));
  EXPECT_TRUE(db.read([](Connection& c) { return Workspace::allRows({}, c); }).empty());
}

}  // namespace
}  // namespace kivo
