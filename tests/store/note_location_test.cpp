#include <functional>
#include <string>
#include <vector>

#include "store/note_store.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using namespace std::chrono;
using LocationTest = StoreTest;

TEST_F(LocationTest, LocationDatesAreRoundedToMillisecondsHalfAwayFromZero) {
  struct Case {
    Timestamp at;
    const char* stored;
  } cases[] = {
      {Timestamp(microseconds(1'000'600)), "1970-01-01 00:00:01.001"},
      {Timestamp(microseconds(1'000'400)), "1970-01-01 00:00:01.000"},
      {Timestamp(microseconds(2'500)), "1970-01-01 00:00:00.003"},
      {Timestamp(microseconds(-2'500)), "1969-12-31 23:59:59.997"},
  };
  insert("n", "x");
  for (const auto& c : cases) {
    store_.trash({"n"}, c.at);
    EXPECT_EQ(scalar<std::string>("SELECT trashedAt FROM note WHERE id = 'n'"), c.stored);
    store_.archive({"n"}, c.at);
    EXPECT_EQ(scalar<std::string>("SELECT archivedAt FROM note WHERE id = 'n'"), c.stored);
  }
}

TEST_F(LocationTest, MovesSetTheirDatesAndRaiseTheRevisionOncePerNote) {
  insert("a", "x");
  insert("b", "x");
  store_.archive({"a"}, at(1));
  store_.trash({"a", "b", "a"}, at(2));
  Note a = store_.note("a").value();
  EXPECT_EQ(a.location, NoteLocation::trash);
  EXPECT_EQ(a.archivedAt, at(1));  // trashing keeps the archive date
  EXPECT_EQ(a.trashedAt, at(2));
  EXPECT_EQ(a.revision, 3);

  store_.archive({"a"}, at(3));
  a = store_.note("a").value();
  EXPECT_EQ(a.trashedAt, std::nullopt);
  EXPECT_EQ(a.archivedAt, at(3));

  store_.restore({"a", "b"});
  for (const char* id : {"a", "b"}) {
    Note note = store_.note(id).value();
    EXPECT_EQ(note.location, NoteLocation::notes);
    EXPECT_EQ(note.trashedAt, std::nullopt);
    EXPECT_EQ(note.archivedAt, std::nullopt);
    EXPECT_EQ(note.modifiedAt, at(0));
  }
  EXPECT_EQ(store_.revision("b"), 3);
}

// What an undone move relies on: a note's place read back and set again is the same row.
TEST_F(LocationTest, PlacesReadBackAreSetAgainExactly) {
  insert("kept", "x");
  insert("archived", "x");
  insert("trashed", "x");
  store_.archive({"archived", "trashed"}, at(1));
  store_.trash({"trashed"}, at(2));
  const std::vector<NoteStore::Place> before = store_.places({"kept", "archived", "trashed"});
  EXPECT_EQ(before[1], (NoteStore::Place{"archived", NoteLocation::archive, std::nullopt,
                                         roundToMilliseconds(at(1))}));
  const auto rows = [&] {
    return scalar<std::string>(
        "SELECT group_concat(id || location || ifnull(trashedAt, '-') || ifnull(archivedAt, '-')) "
        "FROM (SELECT * FROM note ORDER BY id)");
  };
  const auto stored = rows();
  store_.trash({"kept", "archived"}, at(3));
  store_.restore({"trashed"});
  store_.setPlaces(before);
  EXPECT_EQ(rows(), stored);
}

// A picture row deleted while its note lay in the trash (its deletion elsewhere reached this
// library) comes back with the note when the text links it; one the text unlinked stays gone.
TEST_F(LocationTest, ANoteBackFromTheTrashTakesBackThePicturesItsTextLinks) {
  const std::vector<std::pair<const char*, std::function<void(NoteStore&)>>> waysBack = {
      {"restored", [](NoteStore& store) { store.restore({"n"}); }},
      {"moved back", [](NoteStore& store) {
         store.setPlaces({{"n", NoteLocation::archive, std::nullopt, at(5)}});
       }}};
  for (const auto& [name, back] : waysBack) {
    exec("DELETE FROM attachment");
    exec("DELETE FROM note");
    insert("n", "x\n![](kept.png)\n![](dropped.png)");
    store_.commitText("n", "x\n![](kept.png)", store_.revision("n").value(), at(1), false);
    store_.trash({"n"}, at(2));
    exec("UPDATE attachment SET deletedAt = '2025-01-01 00:00:00.000' WHERE filename = 'kept.png'");
    back(store_);
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(filename || ':' || (deletedAt IS NULL)) "
                                  "FROM (SELECT * FROM attachment ORDER BY filename)"),
              "dropped.png:0,kept.png:1")
        << name;
  }
}

TEST_F(LocationTest, OneMissingNoteLeavesEveryNoteUnchanged) {
  insert("a", "#t");
  insert("b", "#t");
  EXPECT_EQ(refusal([&] {
              store_.trash({"a", "missing", "b"}, at(1));
            }),
            StoreError::noteNotFound("missing"));
  EXPECT_EQ(refusal([&] {
              store_.setPlaces({{"a", NoteLocation::trash, at(1), std::nullopt},
                                {"missing", NoteLocation::archive, std::nullopt, at(1)}});
            }),
            StoreError::noteNotFound("missing"));
  EXPECT_EQ(refusal([&] { store_.places({"a", "missing"}); }), StoreError::noteNotFound("missing"));
  EXPECT_EQ(refusal([&] {
              store_.setPinned({"a", "missing"}, true);
            }),
            StoreError::noteNotFound("missing"));
  EXPECT_EQ(refusal([&] {
              store_.setPinned({"a", "missing"}, true, "t");
            }),
            StoreError::noteNotFound("missing"));
  for (const char* id : {"a", "b"}) {
    Note note = store_.note(id).value();
    EXPECT_EQ(note.location, NoteLocation::notes) << id;
    EXPECT_FALSE(note.isPinnedGlobal) << id;
    EXPECT_EQ(note.revision, 1) << id;
  }
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM note_pin"), 0);
}

TEST_F(LocationTest, TagPinsFindTheTagByItsKey) {
  insert("n", "#Work/Deep Plans# text");
  for (const char* typed : {"work/deep plans", "WORK//Deep   Plans", " Work / Deep Plans "}) {
    store_.setPinned({"n"}, true, std::string(typed));
    EXPECT_EQ(scalar<int>("SELECT count(*) FROM note_pin"), 1) << typed;
    store_.setPinned({"n"}, false, std::string(typed));
    EXPECT_EQ(scalar<int>("SELECT count(*) FROM note_pin"), 0) << typed;
  }
  EXPECT_EQ(store_.revision("n"), 7);
}

TEST_F(LocationTest, TagPinRefusals) {
  insert("n", "#work");
  insert("other", "#home");
  // The path comes back as the caller typed it.
  EXPECT_EQ(refusal([&] { store_.setPinned({}, true, "Nope//x"); }),
            StoreError::tagNotFound("Nope//x"));
  EXPECT_EQ(refusal([&] { store_.setPinned({"n"}, true, "Home"); }),
            StoreError::noteNotTagged("n", "Home"));
  // Unpinning needs no tag on the note and still counts as a change.
  store_.setPinned({"n"}, false, "home");
  EXPECT_EQ(store_.revision("n"), 2);
}

TEST_F(LocationTest, SetPinsRaisesOncePerPathAndOnceMoreForTheGlobalPin) {
  insert("n", "#a #b");
  store_.setPins({"n", "n"}, true, {"a", "b"}, true);
  Note note = store_.note("n").value();
  EXPECT_TRUE(note.isPinnedGlobal);
  EXPECT_EQ(note.revision, 4);
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM note_pin WHERE noteId = 'n'"), 2);
}

TEST_F(LocationTest, UnpinningTheLastUseOfATagRemovesIt) {
  insert("n", "#kept");
  exec(
      "INSERT INTO tag (id, pathKey, displayPath) VALUES ('t1', 'gone', 'gone'), "
      "('t2', 'pinned', 'pinned')");
  exec("UPDATE tag SET isPinned = 1 WHERE id = 't2'");
  exec("INSERT INTO note_pin (noteId, tagId) VALUES ('n', 't1'), ('n', 't2')");
  store_.setPins({"n"}, false, {"gone", "pinned"}, false);
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM tag WHERE id = 't1'"), 0);
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM tag WHERE id = 't2'"), 1);
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM tag WHERE pathKey = 'kept'"), 1);
}

}  // namespace
}  // namespace kivo::test
