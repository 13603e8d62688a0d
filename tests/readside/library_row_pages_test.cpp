/*
 * Checks that a note list read in two steps, keys for the whole list and then rows for chosen ids,
 * adds up to the list read in one go. The fixture's two helpers supply the steps, and the tests
 * compare their results with list() row for row after raw SQL has changed the stored columns.
 * Later tests set the keyed snapshot against the full one, then start an observation from an
 * earlier snapshot to see when it is handed back and when a new one is read.
 */
#include "readside/library_row_pages.h"

#include <gtest/gtest.h>

#include "readside/library_queries.h"
#include "store/setting_key.h"
#include "test_support/library_fixture.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

// Each helper opens its own db.read, so a test that combines keys with rows must not write in
// between, or the two would describe different states.
class LibraryRowPagesTest : public LibraryTest {
 protected:
  std::vector<NoteListKey> keys(const SidebarScope& scope,
                                const std::optional<Workspace>& workspace = std::nullopt) {
    return db.read([&](Connection& c) {
      return LibraryQueries::listKeys(scope, NoteSort::modifiedDescending, workspace, now, calendar,
                                      c);
    });
  }
  std::vector<NoteListItem> byIds(const std::vector<std::string>& ids) {
    return db.read([&](Connection& c) { return LibraryQueries::itemsByIds(ids, c); });
  }
};

// The keys follow the full list of every scope row for row, with the same scope-dependent pin;
// the rows by id carry the same texts.
TEST_F(LibraryRowPagesTest, KeysAndRowsByIdRebuildTheFullListOfEveryScope) {
  add("a", "# Alpha\nfirst #work", utc("2026-03-20 10:00:00.000"));
  add("b", "# Beta\n- [ ] todo #work/x", utc("2026-03-21 10:00:00.000"));
  add("c", "# Gamma\nplain", utc("2026-03-22 10:00:00.000"));
  add("d", "# Delta\narchived #work", utc("2026-03-23 10:00:00.000"));
  sql("UPDATE note SET location = 'archive' WHERE id = 'd'");
  sql("UPDATE note SET isPinnedGlobal = 1, isReadOnly = 1 WHERE id = 'c'");
  pinToTag("a", "work");
  const std::vector<std::pair<SidebarScope, std::optional<Workspace>>> cases = {
      {SidebarScope::notes(), std::nullopt},      {SidebarScope::todo(), std::nullopt},
      {SidebarScope::archive(), std::nullopt},    {SidebarScope::tag("Work"), std::nullopt},
      {SidebarScope::notes(), Workspace("work")},
  };
  for (const auto& [scope, workspace] : cases) {
    SCOPED_TRACE(static_cast<int>(scope.kind));
    const std::vector<NoteListItem> full = list(scope, workspace);
    const std::vector<NoteListKey> listed = keys(scope, workspace);
    ASSERT_EQ(listed.size(), full.size());
    std::vector<std::string> order;
    for (const NoteListKey& key : listed) order.push_back(key.id);
    EXPECT_EQ(order, ids(full));
    const std::vector<NoteListItem> texts = byIds(order);
    ASSERT_EQ(texts.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
      // listRow joins a key and a text row from the same position, which works because byIds
      // answers in the order asked. Comparing the whole item catches a field that neither half
      // carries.
      EXPECT_EQ(listRow(listed[i], texts[i]), full[i]) << full[i].id;
      EXPECT_GE(listed[i].revision, 1);
    }
  }
  // Of the notes carrying the tag, a is the oldest and the only one pinned. A pinned first row
  // therefore means the tag's own pin lifted it above b, which is a day newer.
  EXPECT_TRUE(keys(SidebarScope::tag("work"))[0].isPinned) << "pinned within the tag";
}

// Dates and types as the full list reads them, whatever form a row holds them in.
TEST_F(LibraryRowPagesTest, KeysReadEveryStoredFormOfTheirColumnsAsTheFullListDoes) {
  add("a", "# Alpha #idea", utc("2026-03-20 10:00:00.000"));
  add("b", "# Beta", utc("2026-03-21 10:00:00.000"));
  add("c", "# Gamma", utc("2026-03-22 10:00:00.000"));
  // The steps build on one another, since nothing restores the rows between them. When the blob
  // step runs, a still has the numeric modifiedAt of the third step and the text createdAt of the
  // fourth. Counted as Unix seconds, 1774778400 is 2026-03-29 10:00:00 UTC, the very text the
  // fourth step writes, so one row then holds one moment in both forms.
  const struct {
    const char* what;
    const char* edit;
  } cases[] = {
      {"as written", "SELECT 1"},
      {"created before modified", "UPDATE note SET createdAt = '2026-01-02 03:04:05.678'"},
      {"dates stored as numbers",
       "UPDATE note SET modifiedAt = 1774778400, createdAt = 1774778400.5 WHERE id = 'a'"},
      {"a number beside the same text", "UPDATE note SET createdAt = '2026-03-29 10:00:00.000' "
                                        "WHERE id = 'a'"},
      {"dates stored as blobs",
       "UPDATE note SET modifiedAt = CAST('2026-03-29 09:00:00.000' AS BLOB) WHERE id = 'b'"},
      {"flags stored as other true values",
       "UPDATE note SET isReadOnly = 2, isPinnedGlobal = 7 WHERE id = 'c'"},
      {"a type and none", "UPDATE note SET noteType = 'log' WHERE id = 'b'"},
  };
  for (const auto& step : cases) {
    sql(step.edit);
    SCOPED_TRACE(step.what);
    const std::vector<NoteListItem> full = list(SidebarScope::notes(), std::nullopt);
    const std::vector<NoteListKey> listed = keys(SidebarScope::notes());
    ASSERT_EQ(listed.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
      EXPECT_EQ(listed[i].id, full[i].id);
      EXPECT_EQ(listed[i].modifiedAt, full[i].modifiedAt) << full[i].id;
      EXPECT_EQ(listed[i].createdAt, full[i].createdAt) << full[i].id;
      EXPECT_EQ(listed[i].isPinned, full[i].isPinned) << full[i].id;
      EXPECT_EQ(listed[i].isReadOnly, full[i].isReadOnly) << full[i].id;
      EXPECT_EQ(listed[i].noteType, full[i].noteType) << full[i].id;
    }
  }
}

TEST_F(LibraryRowPagesTest, RowsByIdComeInTheAskedOrderWithoutMissingNotes) {
  add("a", "# Alpha");
  add("b", "# Beta");
  std::vector<std::string> titles;
  // Four ids go in and two titles come out, so results can't be paired with ids by position when a
  // note may be gone. The last id contains a quote and SQL text and has to be matched as a plain
  // value, finding nothing just as gone does.
  for (const auto& row : byIds({"b", "gone", "a", "x' OR 1=1 --"})) titles.push_back(row.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Beta", "Alpha"}));
  EXPECT_TRUE(byIds({}).empty());
}

// A change of the texts alone shows in the revision, so kept texts can be dropped.
TEST_F(LibraryRowPagesTest, ARewriteThatKeepsTheDateStillChangesTheKey) {
  add("a", "# Alpha");
  const std::vector<NoteListKey> before = keys(SidebarScope::notes());
  sql("UPDATE note SET title = 'Renamed', revision = revision + 1 WHERE id = 'a'");
  const std::vector<NoteListKey> after = keys(SidebarScope::notes());
  EXPECT_EQ(after[0].modifiedAt, before[0].modifiedAt);
  EXPECT_NE(after, before);
}

TEST_F(LibraryRowPagesTest, TheListSnapshotAgreesWithTheFullSnapshot) {
  add("a", "# Alpha #work");
  add("b", "# Beta");
  sql("INSERT INTO setting (key, value) VALUES ('noteSort', ?)",
      SettingKeys::noteSort.encode(NoteSort::titleAscending));
  db.read([&](Connection& c) {
    const LibrarySnapshot full =
        LibraryQueries::snapshot(SidebarScope::notes(), std::nullopt, now, calendar, c);
    const LibraryListSnapshot keyed =
        LibraryQueries::listSnapshot(SidebarScope::notes(), std::nullopt, now, calendar, c);
    EXPECT_EQ(keyed.sort, full.sort);
    EXPECT_EQ(keyed.tagTree, full.tagTree);
    EXPECT_EQ(keyed.counts, full.counts);
    EXPECT_EQ(keyed.workspaceChoices, full.workspaceChoices);
    ASSERT_EQ(keyed.keys.size(), full.items.size());
    for (std::size_t i = 0; i < full.items.size(); ++i)
      EXPECT_EQ(keyed.keys[i].id, full.items[i].id);

    // The two parts a window observes apart make up the whole, each leaving the other's alone.
    const LibraryListSnapshot list = LibraryQueries::listSnapshot(
        SidebarScope::notes(), std::nullopt, now, calendar, c, LibrarySnapshotPart::list);
    const LibraryListSnapshot sidebar = LibraryQueries::listSnapshot(
        SidebarScope::notes(), std::nullopt, now, calendar, c, LibrarySnapshotPart::sidebar);
    // Only keys and sort are taken from the list part. The joined value can equal the whole only
    // if the sidebar part filled every other field that the comparison covers.
    LibraryListSnapshot joined = sidebar;
    joined.keys = list.keys;
    joined.sort = list.sort;
    EXPECT_EQ(joined, keyed);
    EXPECT_EQ(list.counts, SidebarCounts{});
    EXPECT_TRUE(list.tagTree.empty());
    EXPECT_TRUE(sidebar.keys.empty());
  });
}

// A window going back to a scope it showed lately starts from that read, but only while
// nothing that read depends on has changed since.
TEST_F(LibraryRowPagesTest, AListObservationStartsFromAnEarlierReadOnlyWhileItsTablesAreUnchanged) {
  using Snapshot = std::shared_ptr<const LibraryListSnapshot>;
  WaitingExecutor main;
  // The callback keeps a reference to seen, so the vector has to outlive the observation;
  // firstRead cancels before its own vector goes away.
  const auto observe = [&](const SidebarScope& scope, std::vector<Snapshot>& seen, Snapshot known) {
    return LibraryQueries::observeListSnapshot(
        scope, std::nullopt, db, calendar, [this] { return now; }, LibrarySnapshotPart::list, main,
        [](std::exception_ptr) { ADD_FAILURE() << "the observation failed"; },
        [&seen](const Snapshot& snapshot) { seen.push_back(snapshot); }, std::move(known));
  };
  const auto firstRead = [&](const SidebarScope& scope) {
    std::vector<Snapshot> seen;
    // The first snapshot arrives during the call itself, which is why the token can be cancelled
    // at once and seen.at(0) still finds a value.
    observe(scope, seen, nullptr).cancel();
    return seen.at(0);
  };
  struct Case {
    const char* name;
    SidebarScope scope;
    std::function<void()> change;
    bool startsFromIt;
  };
  // What counts is the table written, not the value: setting title to itself alters nothing, yet
  // the earlier read may not be reused, while a new sync_dirty row leaves it good.
  // refreshObservations names no table and rules out reuse too. The today scope is read afresh
  // even when nothing was written.
  const Case cases[] = {
      {"nothing changed", SidebarScope::notes(), [] {}, true},
      {"another table changed", SidebarScope::notes(),
       [&] { sql("INSERT INTO sync_dirty (entityType, localId) VALUES ('note', 'x')"); }, true},
      {"a note changed", SidebarScope::notes(),
       [&] { sql("UPDATE note SET title = title WHERE id = 'a'"); }, false},
      {"the sort changed", SidebarScope::notes(),
       [&] {
         sql("INSERT OR REPLACE INTO setting (key, value) VALUES ('noteSort', ?)",
             SettingKeys::noteSort.encode(NoteSort::titleAscending));
       },
       false},
      {"another process wrote", SidebarScope::notes(), [&] { db.pool()->refreshObservations(); },
       false},
      {"today's list, for its day", SidebarScope::today(), [] {}, false},
  };
  add("a", "# Alpha", now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the sort case stored, and does so before the earlier read, since a write to
    // setting after it would itself rule out reuse.
    sql("DELETE FROM setting WHERE key = 'noteSort'");
    const Snapshot earlier = firstRead(c.scope);
    ASSERT_TRUE(earlier->tablesRead);
    c.change();
    std::vector<Snapshot> seen;
    auto token = observe(c.scope, seen, earlier);
    ASSERT_EQ(seen.size(), 1u);
    // These are shared pointers, so equality means the very same object came back, not one with
    // equal contents. The contents agree in every case, because the one note a is listed whatever
    // the sort.
    EXPECT_EQ(seen[0] == earlier, c.startsFromIt);
    EXPECT_EQ(seen[0]->keys, earlier->keys);
  }

  // Started from the earlier read, it still hears of a change to what that read read.
  std::vector<Snapshot> seen;
  auto token = observe(SidebarScope::notes(), seen, firstRead(SidebarScope::notes()));
  sql("INSERT INTO sync_dirty (entityType, localId) VALUES ('note', 'y')");
  add("b", "# Beta", now);
  ASSERT_TRUE(main.runAfter(1));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]->keys.size(), 2u);
}

}  // namespace
}  // namespace kivo::test
