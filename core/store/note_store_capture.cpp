#include "db/note.h"
#include "foundation/text_normalization.h"
#include "store/note_rows.h"
#include "store/note_store.h"

namespace kivo {
namespace {

constexpr const char* kRecordOpenedSQL =
    "INSERT INTO note_ui_state (noteId, lastOpenedAt) VALUES (?, ?)\n"
    "ON CONFLICT(noteId) DO UPDATE SET lastOpenedAt = excluded.lastOpenedAt";
constexpr const char* kCaptureSourceSQL = "SELECT captureSource FROM note WHERE id = ?";
constexpr const char* kLastOpenedSQL =
    "SELECT s.lastOpenedAt FROM note_ui_state s JOIN note n ON n.id = s.noteId\n"
    "WHERE s.noteId = ? AND n.isLocked = 0";

std::optional<CaptureSource> readCaptureSource(Connection& connection, const std::string& id) {
  auto statement = connection.prepare(kCaptureSourceSQL);
  statement.bindAll(id);
  if (!statement.step() || statement.isNull(0)) return std::nullopt;
  if (sqlite3_column_type(statement.handle(), 0) != SQLITE_TEXT)
    throw NoteDecodingError("captureSource is not text");
  auto source = captureSourceFromRaw(statement.columnTextView(0));
  if (!source) throw NoteDecodingError("unknown captureSource");
  return source;
}

}  // namespace

void NoteStore::recordNoteOpened(const std::string& noteId, Timestamp openedAt) const {
  db_.write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, noteId);
    if (!note || note->deletedAt || note->isLocked) return;
    connection.execute(kRecordOpenedSQL, noteId, roundToMilliseconds(openedAt));
  });
}

bool NoteStore::discardUntouchedCapture(const std::string& noteId, const std::string& expectedText,
                                        Timestamp now) const {
  const std::string expected =
      TextNormalization::composed(TextNormalization::normalizeLineEndings(expectedText));
  return write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, noteId);
    if (!note || note->deletedAt || note->isLocked || note->location != NoteLocation::notes)
      return false;
    if (TextNormalization::composed(note->text) != expected) return false;
    if (!readCaptureSource(connection, noteId)) return false;
    NoteRows::trashNotes(connection, {noteId}, now);
    return true;
  });
}

std::optional<CaptureSource> NoteStore::captureSource(const std::string& noteId) const {
  return db_.read([&](Connection& connection) { return readCaptureSource(connection, noteId); });
}

std::optional<Timestamp> NoteStore::lastOpenedAt(const std::string& noteId) const {
  return db_.read([&](Connection& connection) {
    return connection.selectOne<Timestamp>(kLastOpenedSQL, noteId);
  });
}

}  // namespace kivo
