#include "db/note_snapshots.h"
#include "foundation/text_normalization.h"
#include "store/note_rows.h"
#include "store/note_store.h"

namespace kivo {

namespace {

NoteSnapshot listed(const NoteSnapshots::Stored& row) {
  NoteSnapshot snapshot{row.id, row.noteId, row.takenAt, row.sealed.has_value(), std::nullopt};
  if (row.text) snapshot.preview = NoteSnapshots::preview(*row.text);
  return snapshot;
}

NoteSnapshots::Stored fetchRow(Connection& connection, const std::string& snapshotId) {
  auto row = NoteSnapshots::fetch(connection, snapshotId);
  if (!row) throw SnapshotError::snapshotNotFound(snapshotId);
  return *row;
}

// The row's note, when it may be read and written in plain form.
Note plainNoteOf(Connection& connection, const NoteSnapshots::Stored& row) {
  auto note = Note::fetchOne(connection, row.noteId);
  if (!note) throw StoreError::noteNotFound(row.noteId);
  if (note->isLocked || row.sealed) throw StoreError::noteLocked(row.noteId);
  return *note;
}

}  // namespace

std::vector<NoteSnapshot> NoteStore::snapshots(const std::string& noteId) const {
  return db_.read([&](Connection& connection) {
    std::vector<NoteSnapshot> list;
    for (const auto& row : NoteSnapshots::stored(connection, noteId)) list.push_back(listed(row));
    return list;
  });
}

std::string NoteStore::snapshotText(const std::string& snapshotId) const {
  return db_.read([&](Connection& connection) {
    NoteSnapshots::Stored row = fetchRow(connection, snapshotId);
    if (!row.text) throw StoreError::noteLocked(row.noteId);
    return *row.text;
  });
}

std::optional<NoteSnapshot> NoteStore::writeSnapshot(const std::string& noteId,
                                                     const std::string& text,
                                                     Timestamp takenAt) const {
  return db_.write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, noteId);
    if (!note) throw StoreError::noteNotFound(noteId);
    if (note->isLocked) throw StoreError::noteLocked(noteId);
    return NoteSnapshots::insertUnlessLatest(
        connection, noteId, TextNormalization::normalizeLineEndings(text), takenAt);
  });
}

Note NoteStore::restoreSnapshotAsCopy(const std::string& snapshotId, Timestamp now) const {
  const std::string sourceId =
      db_.read([&](Connection& connection) { return fetchRow(connection, snapshotId).noteId; });
  return copyFlow(sourceId, now, [&](Connection& connection, const std::string& newId) {
    auto row = NoteSnapshots::fetch(connection, snapshotId);
    if (!row || row->noteId != sourceId) throw SnapshotError::snapshotNotFound(snapshotId);
    plainNoteOf(connection, *row);
    return NoteRows::insertNote(connection, newId, *row->text, now);
  });
}

Note NoteStore::replaceWithSnapshot(const std::string& snapshotId, std::int64_t expectedRevision,
                                    Timestamp now) const {
  return write([&](Connection& connection) {
    NoteSnapshots::Stored row = fetchRow(connection, snapshotId);
    Note note = plainNoteOf(connection, row);
    if (note.revision != expectedRevision) throw StoreError::revisionConflict(note.revision);
    // The text being replaced stays in the history.
    NoteSnapshots::insertUnlessLatest(connection, note.id,
                                      TextNormalization::normalizeLineEndings(note.text), now);
    // Checks the pending transition, the lock and the revision again before it writes.
    return NoteRows::writeText(connection, note.id, *row.text, expectedRevision, now, false);
  });
}

}  // namespace kivo
