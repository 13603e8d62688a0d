#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_source.h"
#include "db/connection.h"
#include "db/note.h"
#include "foundation/timestamp.h"

namespace kivo {

// Pieces shared by the store's operations, run inside a write the caller holds.
struct NoteRows {
  NoteRows() = delete;

  // The insertion of createNote inside a transaction the caller holds; posts nothing.
  static Note insertNote(Connection& connection, const std::optional<std::string>& id,
                         const std::string& text, Timestamp date,
                         std::optional<CaptureSource> captureSource = std::nullopt);
  // Writes a note's text over `baseRevision` and re-indexes it; refuses a pending privacy
  // transition, a missing or locked note, and a stale revision, in that order.
  static Note writeText(Connection& connection, const std::string& id, const std::string& text,
                        std::int64_t baseRevision, Timestamp date, bool keepModifiedAt);
  // Ids without repeats, first occurrences in order.
  static std::vector<std::string> distinctIds(const std::vector<std::string>& ids);
  // Every distinct note, or noteNotFound for the first id without a row.
  static std::vector<Note> fetchNotes(Connection& connection, const std::vector<std::string>& ids);
  // A note's row as it stands after a write, or noteNotFound.
  static Note readBack(Connection& connection, const std::string& id);
  // Fails a write whose revision condition matched no row: the note is gone, or it moved on.
  [[noreturn]] static void failStaleWrite(Connection& connection, const std::string& id);
  // Removes tags that are not pinned and that no note carries or is pinned in.
  static void removeUnusedTags(Connection& connection);
  static constexpr const char* kTagCleanupSQL =
      "DELETE FROM tag WHERE isPinned = 0\n"
      "    AND NOT EXISTS (SELECT 1 FROM note_tag WHERE note_tag.tagId = tag.id)\n"
      "    AND NOT EXISTS (SELECT 1 FROM note_pin WHERE note_pin.tagId = tag.id)";
  // A copy that keeps the source's place takes over the source's pins on tags its own text
  // carries (arguments: copy, source, copy) and the import links whose imported text is the
  // copy's (arguments: copy, its revision, source, ExternalRef::textHash of the copy's text).
  static constexpr const char* kTakeOverPinsSQL =
      "INSERT OR IGNORE INTO note_pin (noteId, tagId)\nSELECT ?, tagId FROM note_pin\n"
      "WHERE noteId = ? AND tagId IN (SELECT tagId FROM note_tag WHERE noteId = ?)";
  static constexpr const char* kTakeOverImportSQL =
      "UPDATE external_ref SET noteId = ?, importedRevision = ? WHERE noteId = ? AND "
      "importedTextHash = ?";
  static void updateNotes(Connection& connection, const std::vector<std::string>& ids,
                          std::string_view sql, const std::optional<Timestamp>& date);
  // Moves the notes to the trash at `at`, as the trash command does.
  static void trashNotes(Connection& connection, const std::vector<std::string>& ids, Timestamp at);
  static void deleteNoteRows(Connection& connection, const std::vector<std::string>& ids);
};

}  // namespace kivo
