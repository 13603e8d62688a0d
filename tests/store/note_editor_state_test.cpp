#include "store/note_editor_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "editor/editor_decoding_error.h"
#include "test_support/store_fixture.h"

using namespace kivo;

namespace {

class NoteEditorStateTest : public test::StoreTest {
 protected:
  std::int64_t stateRows(const std::string& id) {
    return *scalar<std::int64_t>("SELECT count(*) FROM note_ui_state WHERE noteId = ?", id);
  }
  std::vector<FoldEntry> folds(int count) {
    std::vector<FoldEntry> entries;
    for (int i = 1; i <= count; ++i) entries.push_back({i, "0123abcd"});
    return entries;
  }
};

TEST_F(NoteEditorStateTest, SelectionAndScrollAreSavedApartAndKeepEachOther) {
  insert("n", "# Note");
  EXPECT_EQ(NoteEditorStates::editorState(store_, "n"), NoteEditorState{});

  NoteEditorStates::saveSelection(store_, "n", SelectionRange{3, 7}, std::nullopt);
  NoteEditorStates::saveSelection(store_, "n", std::nullopt, 120.5);
  EXPECT_EQ(NoteEditorStates::editorState(store_, "n"),
            (NoteEditorState{SelectionRange{3, 7}, 120.5}));

  NoteEditorStates::saveSelection(store_, "n", SelectionRange{9, 2}, std::nullopt);
  NoteEditorStates::saveSelection(store_, "n", std::nullopt, 0.0);
  EXPECT_EQ(NoteEditorStates::editorState(store_, "n"),
            (NoteEditorState{SelectionRange{9, 2}, 0.0}));
  EXPECT_EQ(scalar<std::string>("SELECT selection FROM note_ui_state WHERE noteId = 'n'"),
            R"({"anchor":9,"head":2})");

  // The editor state is not the library's business: no notification.
  EXPECT_FALSE(posted());
}

TEST_F(NoteEditorStateTest, RefusedSelectionSavesWriteNothing) {
  insert("n", "text");
  insert("locked", "text");
  insert("deleted", "text");
  exec("UPDATE note SET isLocked = 1 WHERE id = 'locked'");
  exec("UPDATE note SET deletedAt = '2026-01-01 00:00:00.000' WHERE id = 'deleted'");
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* id;
    std::optional<double> scrollTop;
  };
  const Case cases[] = {{"n", -1.0},       {"n", nan},       {"n", inf},       {"", 10.0},
                        {"missing", 10.0}, {"locked", 10.0}, {"deleted", 10.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_NO_THROW(
        NoteEditorStates::saveSelection(store_, c.id, SelectionRange{1, 2}, c.scrollTop));
    EXPECT_EQ(stateRows(c.id), 0);
  }
}

TEST_F(NoteEditorStateTest, ReadOnlySwitchRaisesTheRevisionOnlyOnChange) {
  insert("n", "text");
  exec("UPDATE note SET isLocked = 1, location = 'trash' WHERE id = 'n'");
  auto before = *store_.note("n");

  store_.setReadOnly("n", true);
  store_.setReadOnly("n", true);
  auto after = *store_.note("n");
  EXPECT_TRUE(after.isReadOnly);
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.modifiedAt, before.modifiedAt);
  EXPECT_TRUE(posted());

  store_.setReadOnly("n", false);
  EXPECT_EQ(store_.note("n")->revision, before.revision + 2);

  insert("deleted", "text");
  exec("UPDATE note SET deletedAt = '2026-01-01 00:00:00.000' WHERE id = 'deleted'");
  for (const char* id : {"missing", "deleted"}) {
    try {
      store_.setReadOnly(id, true);
      ADD_FAILURE() << id;
    } catch (const StoreError& e) {
      EXPECT_EQ(e, StoreError::noteNotFound(id));
    }
  }
}

TEST_F(NoteEditorStateTest, FoldsAreCutToTheLimitAndLeaveTheSelection) {
  insert("n", "text");
  NoteEditorStates::saveSelection(store_, "n", SelectionRange{1, 4}, 30.0);
  NoteEditorStates::saveEditorState(store_, "n", folds(12'000));
  auto stored = NoteEditorStates::foldState(store_, "n");
  ASSERT_EQ(stored.size(), 10'000u);
  EXPECT_EQ(stored.back(), (FoldEntry{10'000, "0123abcd"}));
  EXPECT_EQ(NoteEditorStates::editorState(store_, "n"),
            (NoteEditorState{SelectionRange{1, 4}, 30.0}));

  NoteEditorStates::saveEditorState(store_, "n", {});
  EXPECT_EQ(scalar<std::string>("SELECT foldState FROM note_ui_state WHERE noteId = 'n'"), "[]");
  EXPECT_TRUE(NoteEditorStates::foldState(store_, "n").empty());

  NoteEditorStates::saveEditorState(store_, "missing", folds(2));
  EXPECT_EQ(stateRows("missing"), 0);
  EXPECT_FALSE(posted());
}

TEST_F(NoteEditorStateTest, ALockedNoteKeepsNoState) {
  insert("n", "text");
  NoteEditorStates::saveSelection(store_, "n", SelectionRange{1, 4}, 30.0);
  NoteEditorStates::saveEditorState(store_, "n", folds(2));
  exec("UPDATE note_ui_state SET lastOpenedAt = '2026-01-01 00:00:00.000'");
  exec("UPDATE note SET isLocked = 1 WHERE id = 'n'");

  // A row left from before the lock is not handed out...
  EXPECT_TRUE(NoteEditorStates::foldState(store_, "n").empty());
  // ...and the next fold save removes it whole.
  NoteEditorStates::saveEditorState(store_, "n", folds(3));
  EXPECT_EQ(stateRows("n"), 0);
}

TEST_F(NoteEditorStateTest, StoredValuesThatDoNotDecode) {
  insert("n", "text");
  struct Case {
    const char* foldState;
    std::vector<FoldEntry> reads;
  };
  const Case cases[] = {
      {R"([{"line": 0, "hash": "0000000a"}, {"line": 4, "hash": "0123abcd"}])", {{4, "0123abcd"}}},
      {R"({"entries": []})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foldState);
    exec("INSERT OR REPLACE INTO note_ui_state (noteId, foldState) VALUES ('n', ?)", c.foldState);
    EXPECT_EQ(NoteEditorStates::foldState(store_, "n"), c.reads);
  }

  for (const char* selection : {R"({"anchor": 1})", "{", R"("3..7")"}) {
    exec("UPDATE note_ui_state SET selection = ? WHERE noteId = 'n'", selection);
    EXPECT_THROW(NoteEditorStates::editorState(store_, "n"), EditorDecodingError) << selection;
  }
}

}  // namespace
