#pragma once

#include <unicode/calendar.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture/line_anchor.h"
#include "capture/line_label.h"
#include "db/connection.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "store/note_store.h"

namespace kivo {

// A due reminder (ping).
struct ReminderCandidate {
  std::string pingId;
  std::string noteId;
  std::string title;
  // The anchored line as shown; none for a whole-note reminder, a locked note, an anchor that no
  // longer resolves or a line that shows nothing.
  std::optional<std::string> lineText;
  // UTF-16 offset of the anchored line's start, whenever the anchor resolved.
  std::optional<std::int64_t> caretOffset;
  bool isLocked = false;
  bool operator==(const ReminderCandidate&) const = default;
};

// The first open to-do of a note.
struct TodoCandidate {
  std::string noteId;
  std::string title;
  LineAnchor anchor;
  std::string lineText;
  std::int64_t caretOffset = 0;
  bool isReadOnly = false;
  bool operator==(const TodoCandidate&) const = default;
};

// A captured note never opened.
struct NoteCandidate {
  std::string noteId;
  std::string title;
  bool operator==(const NoteCandidate&) const = default;
};

// What the next-up card shows.
struct FocusCandidate {
  std::variant<ReminderCandidate, TodoCandidate, NoteCandidate> value;
  bool operator==(const FocusCandidate&) const = default;

  // The key that hides it: "ping:<id>", "todo:<note>:<line>:<hash>" or "note:<id>".
  std::string key() const;
  const std::string& noteId() const;
  static constexpr std::string_view poolKey = "pool";
};

// A to-do checked off from the card, as the undo manager keeps it.
struct TodoToggle {
  std::string noteId;
  std::string before;
  std::string after;
  bool operator==(const TodoToggle&) const = default;
};

class FocusCardError : public Error {
 public:
  enum class Kind {
    readOnly,    // the note is read-only
    todoGone,    // the anchored line is no longer an open to-do
    notInNotes,  // the note is deleted, archived or in the trash
  };
  FocusCardError(Kind kind, std::string noteId);
  Kind kind() const noexcept { return kind_; }
  const std::string& noteId() const noexcept { return noteId_; }

 private:
  Kind kind_;
  std::string noteId_;
};

// The next-up card: one thing to do now (a due reminder, else the first open to-do of the note
// opened longest ago, else a captured note never opened), its hides until tomorrow, checking a
// to-do off, and the clean-up of its rows when a note gets locked. All state is in the library
// database; every time bound to SQL is rounded to whole milliseconds first.
class FocusCard {
 public:
  explicit FocusCard(NoteStore store) : store_(std::move(store)) {}

  const NoteStore& store() const noexcept { return store_; }

  // Drops expired hides, then selects in one read.
  std::optional<FocusCandidate> candidate(Timestamp now) const;
  // Deletes the hides that ran out by `now`; writes only when there are some.
  void pruneExpiredHides(Timestamp now) const;
  // Hides the candidate until the start of the next day; the note is kept only while it exists.
  void hide(const FocusCandidate& candidate, Timestamp now, const icu::Calendar& calendar) const;
  // Hides the whole card until the start of the next day.
  void hidePool(Timestamp now, const icu::Calendar& calendar) const;
  // Checks the to-do off in one store write. Throws noteNotFound, noteLocked, notInNotes,
  // readOnly, todoGone, a pending privacy transition's error, then revisionConflict.
  TodoToggle toggleTodo(const TodoCandidate& candidate, Timestamp now) const;
  // Puts the text before the toggle back when the note still holds exactly the toggled text;
  // false, changing nothing, otherwise.
  bool undoToggle(const TodoToggle& toggle, Timestamp now) const;
  // The candidate was opened: a reminder ends, and the note's opening is recorded.
  void markOpened(const FocusCandidate& candidate, Timestamp now) const;

  // The candidate at `now` (already rounded) with the hides in force then; reads only.
  static std::optional<FocusCandidate> selectCandidate(Connection& connection, Timestamp now);
  // Inside the write transaction that locks the note: runs the note's capture lock handling,
  // then drops what focus and reminders keep of its text. The note keeps at most one ping (its
  // first pending one by due time, else its first fired one), on the whole note. The first
  // error passes through.
  static void prepareForLock(const std::string& noteId, Connection& connection);
  // The same without the capture lock handling, for a writer that runs the handling only once
  // its transaction has committed (its file moves are not undone by a rollback).
  static void forgetTextForLock(const std::string& noteId, Connection& connection);

  // The query of the notes that may give a to-do, in the card's order, with its arguments.
  static std::pair<std::string, std::vector<DatabaseValue>> todoNotesQuery();

  static constexpr std::size_t maxLabelCharacters = LineLabel::maxCharacters;
  // How a line of note text is shown on its own (a focus card, a history preview).
  static std::string lineLabel(std::string_view line) { return LineLabel::of(line); }

 private:
  NoteStore store_;
};

}  // namespace kivo
