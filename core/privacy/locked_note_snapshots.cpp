// Note history of locked notes: sealed snapshots read and written with the notes key.
#include "db/note_indexer.h"
#include "db/store_error.h"
#include "foundation/text_normalization.h"
#include "privacy/locked_note_access.h"

namespace kivo {
namespace {

// Throws where fetch finds nothing, so callers can use the row without a check. It runs on the
// caller's connection and thus inside the caller's own read or write.
NoteSnapshots::Stored fetchRow(Connection& c, const std::string& snapshotId) {
  auto row = NoteSnapshots::fetch(c, snapshotId);
  if (!row) throw SnapshotError::snapshotNotFound(snapshotId);
  return *row;
}

Note fetchNote(Connection& c, const std::string& noteId) {
  auto note = Note::fetchOne(c, noteId);
  if (!note) throw StoreError::noteNotFound(noteId);
  return *note;
}

}  // namespace

// The key is held around the whole read because each snapshot is opened to make its preview.
// Nothing here catches a failed open, so an exception from one snapshot ends the listing instead
// of leaving out that entry.
std::vector<NoteSnapshot> LockedNoteAccess::snapshots(const std::string& noteId) const {
  return withKey([&](const SymmetricKey& key) {
    return store_.db().read([&](Connection& c) {
      std::vector<NoteSnapshot> list;
      for (const auto& row : NoteSnapshots::stored(c, noteId)) {
        list.push_back({row.id, row.noteId, row.takenAt, row.sealed.has_value(),
                        NoteSnapshots::preview(NoteSnapshots::open(row, key))});
      }
      return list;
    });
  });
}

std::string LockedNoteAccess::snapshotText(const std::string& snapshotId) const {
  return withKey([&](const SymmetricKey& key) {
    return store_.db().read(
        [&](Connection& c) { return NoteSnapshots::open(fetchRow(c, snapshotId), key); });
  });
}

// The lock state is read in the same write that inserts the snapshot, so a note cannot change
// between locked and unlocked in between. An unlocked note's snapshot gets a null key, although
// the call as a whole still needs the key from withKey.
std::optional<NoteSnapshot> LockedNoteAccess::writeSnapshot(const std::string& noteId,
                                                            const std::string& text,
                                                            Timestamp takenAt) const {
  return withKey([&](const SymmetricKey& key) {
    return store_.db().write([&](Connection& c) {
      const Note note = fetchNote(c, noteId);
      const std::string normalized = TextNormalization::normalizeLineEndings(text);
      // The key must be the note's before anything is sealed under it.
      if (note.isLocked) LockedNotePayload::open(note, key);
      return NoteSnapshots::insertUnlessLatest(c, noteId, normalized, takenAt,
                                               note.isLocked ? &key : nullptr);
    });
  });
}

Note LockedNoteAccess::replaceWithSnapshot(const std::string& snapshotId,
                                           std::int64_t expectedRevision, Timestamp now) const {
  // Decided under the key lock; a note that is not locked takes the plain way, which checks the
  // lock again inside its own write.
  std::optional<Note> replaced = withKey([&](const SymmetricKey& key) -> std::optional<Note> {
    return store_.write([&](Connection& c) -> std::optional<Note> {
      const NoteSnapshots::Stored row = fetchRow(c, snapshotId);
      const Note note = fetchNote(c, row.noteId);
      if (!note.isLocked) return std::nullopt;
      // Checked before anything is added to the history; updateLockedText compares the same
      // revision again before it writes.
      if (note.revision != expectedRevision) throw StoreError::revisionConflict(note.revision);
      const std::string restored = NoteSnapshots::open(row, key);
      // The text being replaced stays in the history.
      const std::string current =
          TextNormalization::normalizeLineEndings(LockedNotePayload::open(note, key).text);
      // The history entry and the text change share one store write. The snapshot's text was read
      // above, so this insert cannot affect what is restored.
      NoteSnapshots::insertUnlessLatest(c, note.id, current, now, &key);
      return updateLockedText(c, note.id, restored, expectedRevision, now, key);
    });
  });
  // An empty result means only that the note was not locked; every failure leaves the block above
  // as an exception.
  if (replaced) return *replaced;
  return store_.replaceWithSnapshot(snapshotId, expectedRevision, now);
}

Note LockedNoteAccess::restoreSnapshotAsCopy(const std::string& snapshotId, Timestamp now) const {
  struct Source {
    std::string noteId;
    std::string text;
    bool locked;
  };
  const Source source = withKey([&](const SymmetricKey& key) {
    return store_.db().read([&](Connection& c) {
      const NoteSnapshots::Stored row = fetchRow(c, snapshotId);
      const Note note = fetchNote(c, row.noteId);
      return Source{note.id, NoteSnapshots::open(row, key), note.isLocked};
    });
  });
  // Both calls come after withKey has returned, since copy takes the key itself. It also fetches
  // the note again, so a note unlocked in the meantime fails to open there.
  if (!source.locked) return store_.restoreSnapshotAsCopy(snapshotId, now);
  // Without placement the copy is created at now and takes over neither the source's place nor its
  // pin.
  return copy(source.noteId, source.text, now, false);
}

}  // namespace kivo
