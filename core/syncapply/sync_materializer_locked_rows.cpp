// The picture rows of locked notes marked deleted unless their text links them, once locked
// versions or files were written here.

#include <optional>
#include <string>
#include <vector>

#include "db/note.h"
#include "db/note_privacy.h"
#include "db/sync_schema.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace {

const Log& notesLog() { return Log::of("sync"); }

// A locked note's sealed content opened with `key`; nothing when it does not open with it (sealed
// under another password's key) or does not read: its rows wait for a version that does.
std::optional<LockedNotePayload> openedLocked(const Note& note, const SymmetricKey& key) {
  try {
    return LockedNotePayload::open(note, key);
  } catch (const std::exception& error) {
    notesLog().info("note " + note.id + ": its locked content does not open here: " + error.what());
    return std::nullopt;
  }
}

LockedNotePayload::NameMap idsOf(const LockedNotePayload& opened) {
  return LockedNotePayload::resolvedAttachmentIDs(opened.attachments, opened.attachmentIDs);
}

}  // namespace

void SyncMaterializer::markUnlinkedLockedRows(
    const std::shared_ptr<LockedNoteAccess>& access) const {
  if (!lockedRowsToMark_->load()) return;
  const NotesKey notesKey = notesKeyOf(access);
  if (!notesKey.key) return;
  *lockedRowsToMark_ = false;
  try {
    // Found outside the write; a note whose marks already follow its text is not written, and
    // one found is opened again inside it, as an edit may have come between.
    std::vector<std::string> found;
    database_.read([&](Connection& c) {
      for (const Note& note : Note::fetchAll(
               c,
               "SELECT * FROM note n WHERE isLocked=1 AND encryptedPayload IS NOT NULL AND "
               "EXISTS(SELECT 1 FROM attachment a WHERE a.noteId=n.id)"))
        if (const std::optional<LockedNotePayload> payload = openedLocked(note, *notesKey.key))
          if (!NotePrivacy::lockedRowMarksToChange(payload->text, idsOf(*payload), note.id, c)
                   .empty())
            found.push_back(note.id);
    });
    if (found.empty()) return;
    bool changed = false;
    database_.write([&](Connection& c) {
      SyncApplying applying(c);
      for (const std::string& noteId : found) {
        const std::optional<Note> note = Note::fetchOne(c, noteId);
        if (!note || !note->isLocked || !note->encryptedPayload) continue;
        if (const std::optional<LockedNotePayload> payload = openedLocked(*note, *notesKey.key))
          changed =
              NotePrivacy::markUnlinkedLockedRows(payload->text, idsOf(*payload), noteId, c) ||
              changed;
      }
      applying.end();
    });
    if (changed) post();
  } catch (...) {
    // Left for the next run.
    *lockedRowsToMark_ = true;
    throw;
  }
}

}  // namespace kivo
