#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "capture/capture_lock_guard.h"

namespace kivo {

// How a line of note text is shown on its own (a focus card, a history preview).
struct FocusCard {
  FocusCard() = delete;

  static constexpr std::size_t maxLabelCharacters = 200;

  // The line without its indentation, one list marker (a bullet with an optional task box, or
  // an ordered-list number), a heading marker with its closing run, and trailing white space,
  // cut to its first 200 characters. A blank line or bare markers give the empty string.
  static std::string lineLabel(std::string_view line);

  // Inside the write transaction that locks the note: runs the note's capture lock handling,
  // then drops what focus and reminders keep of its text. The note keeps at most one ping (its
  // first pending one by due time, else its first fired one), on the whole note. The first
  // error passes through. A template over the connection because this layer sits below the
  // database one.
  template <class DatabaseConnection>
  static void prepareForLock(const std::string& noteId, DatabaseConnection& connection) {
    CaptureLockGuard::noteWillLock(noteId);
    connection.execute("UPDATE notification_ledger SET contentHash = NULL WHERE noteId = ?",
                       noteId);
    connection.execute("DELETE FROM focus_hide WHERE noteId = ?", noteId);
    auto kept = connection.template selectOne<std::string>(
        "SELECT id FROM note_ping WHERE noteId = ? ORDER BY firedAt IS NOT NULL, fireAt, id "
        "LIMIT 1",
        noteId);
    if (!kept) return;
    connection.execute("DELETE FROM note_ping WHERE noteId = ? AND id != ?", noteId, *kept);
    connection.execute("UPDATE note_ping SET anchorLine = NULL, anchorHash = NULL WHERE id = ?",
                       *kept);
  }
};

}  // namespace kivo
