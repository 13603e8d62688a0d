#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capture/capture_source.h"
#include "db/note.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

class CaptureNotesTest : public test::StoreTest {
 protected:
  void capture(const std::string& id, const std::string& text, const char* source = "voice") {
    insert(id, text);
    exec("UPDATE note SET captureSource = ? WHERE id = ?", source, id);
  }
  std::optional<std::string> column(const char* sql, const std::string& id) {
    return scalar<std::string>(sql, id);
  }
};

TEST_F(CaptureNotesTest, CaptureSourcesReadBackExactly) {
  for (auto source : {CaptureSource::share, CaptureSource::voice, CaptureSource::lockscreen,
                      CaptureSource::shortcut, CaptureSource::command, CaptureSource::mcp}) {
    EXPECT_EQ(captureSourceFromRaw(rawValue(source)), source);
    Note note = store_.createNote("x", at(0), source);
    EXPECT_EQ(store_.captureSource(note.id), source);
  }
  for (const char* raw : {"Voice", "", "dictation"})
    EXPECT_EQ(captureSourceFromRaw(raw), std::nullopt) << raw;
  insert("plain", "x");
  EXPECT_EQ(store_.captureSource("plain"), std::nullopt);
  EXPECT_EQ(store_.captureSource("nobody"), std::nullopt);
}

TEST_F(CaptureNotesTest, RecordingAnOpeningKeepsTheLastTimeAndNothingElse) {
  insert("n", "x");
  exec("INSERT INTO note_ui_state (noteId, selection, scrollTop) VALUES ('n', 'sel', 12.5)");
  store_.recordNoteOpened("n", at(50) + std::chrono::microseconds(1500));
  EXPECT_EQ(store_.lastOpenedAt("n"), at(50) + std::chrono::milliseconds(2));
  // An earlier time still replaces the stored one.
  store_.recordNoteOpened("n", at(10));
  EXPECT_EQ(store_.lastOpenedAt("n"), at(10));
  EXPECT_EQ(column("SELECT selection FROM note_ui_state WHERE noteId = ?", "n"), "sel");
  EXPECT_EQ(scalar<double>("SELECT scrollTop FROM note_ui_state WHERE noteId = ?", "n"), 12.5);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note_ui_state"), 1);

  insert("trashed", "x");
  exec("UPDATE note SET location = 'trash' WHERE id = 'trashed'");
  store_.recordNoteOpened("trashed", at(5));
  EXPECT_EQ(store_.lastOpenedAt("trashed"), at(5));

  insert("locked", "x");
  lock("locked");
  insert("deleted", "x");
  exec("UPDATE note SET deletedAt = '2025-01-01 00:00:00.000' WHERE id = 'deleted'");
  for (const char* id : {"locked", "deleted", "unknown"}) {
    store_.recordNoteOpened(id, at(5));
    EXPECT_EQ(scalar<std::string>("SELECT lastOpenedAt FROM note_ui_state WHERE noteId = ?", id),
              std::nullopt)
        << id;
  }
  EXPECT_FALSE(posted());

  // A time stored before the note was locked is not given out while it is locked.
  lock("n");
  EXPECT_EQ(store_.lastOpenedAt("n"), std::nullopt);
}

TEST_F(CaptureNotesTest, AnUntouchedCaptureIsDiscardedOnce) {
  capture("c", "a\nb");
  const auto revisionBefore = revision("c");
  // CR LF in the expected text matches LF in the note.
  EXPECT_TRUE(
      store_.discardUntouchedCapture("c", "a\r\nb", at(7) + std::chrono::microseconds(500)));
  EXPECT_EQ(column("SELECT location FROM note WHERE id = ?", "c"), "trash");
  EXPECT_EQ(scalar<Timestamp>("SELECT trashedAt FROM note WHERE id = ?", "c"),
            at(7) + std::chrono::milliseconds(1));
  EXPECT_EQ(revision("c"), revisionBefore + 1);
  EXPECT_EQ(text("c"), "a\nb");
  EXPECT_FALSE(store_.discardUntouchedCapture("c", "a\nb", at(8)));
  EXPECT_EQ(revision("c"), revisionBefore + 1);
}

TEST_F(CaptureNotesTest, OnlyAnUntouchedCaptureInTheNotesIsDiscarded) {
  capture("composed", "caf\u00e9");
  EXPECT_TRUE(store_.discardUntouchedCapture("composed", "cafe\u0301", at(1)));

  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"edited", [this] { capture("n", "textx"); }},
      {"archived",
       [this] {
         capture("n", "text");
         exec("UPDATE note SET location = 'archive' WHERE id = 'n'");
       }},
      {"locked",
       [this] {
         capture("n", "text");
         lock("n");
       }},
      {"not captured", [this] { insert("n", "text"); }},
      {"deleted",
       [this] {
         capture("n", "text");
         exec("UPDATE note SET deletedAt = '2025-01-01 00:00:00.000' WHERE id = 'n'");
       }},
      {"missing", [] {}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM note WHERE id = 'n'");
    c.setup();
    EXPECT_FALSE(store_.discardUntouchedCapture("n", "text", at(2))) << c.what;
    EXPECT_NE(column("SELECT location FROM note WHERE id = ?", "n"), "trash") << c.what;
  }
}

}  // namespace
}  // namespace kivo
