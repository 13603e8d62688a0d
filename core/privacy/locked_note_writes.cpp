// Text writes of locked notes: commits, copies and recovered text.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "crypto/chunked_cipher.h"
#include "db/note_indexer.h"
#include "db/store_error.h"
#include "foundation/file_operation_error.h"
#include "foundation/text_normalization.h"
#include "foundation/title_key.h"
#include "foundation/uuid_v7.h"
#include "parser/note_parser.h"
#include "privacy/locked_note_access.h"
#include "store/import_records.h"
#include "store/note_rows.h"

namespace fs = std::filesystem;

namespace kivo {
namespace {

// Inserts a new locked row (revision 1) sealing `payload`, with title and tags from its text:
// only title, dates, place and flags stay in the clear. Created and modified at `date` in the
// notes list, unless `placement` names the note whose creation date, place and pin it keeps.
Note insertLockedRow(Connection& c, const std::string& noteId, const LockedNotePayload& payload,
                     const SymmetricKey& key, Timestamp date, const Note* placement = nullptr) {
  // Title and tags must come from the text before it is sealed, because the row itself will not
  // hold it.
  const NoteMetadata metadata = NoteParser::metadata(payload.text);
  Note note;
  note.id = noteId;
  note.title = metadata.title;
  note.titleKey = TitleKey::make(metadata.title);
  note.modifiedAt = roundToMilliseconds(date);
  note.createdAt = note.modifiedAt;
  // Only these fields come from the source. The modification date stays at date, so a copy made
  // today of a note from last year keeps last year's creation date but counts as modified today.
  if (placement) {
    note.createdAt = placement->createdAt;
    note.location = placement->location;
    note.trashedAt = placement->trashedAt;
    note.archivedAt = placement->archivedAt;
    note.isPinnedGlobal = placement->isPinnedGlobal;
  }
  note.isLocked = true;
  // The note's id is the sealing context, so this payload opens only in a row with the same id.
  // Moving it to another row needs a new seal.
  note.encryptedPayload = payload.sealed(key, noteId);
  note.revision = 1;
  note.insert(c);
  NoteIndexer::indexTags(metadata.tags, noteId, c);
  // Set only after the insert: the caller gets a note with readable text, while the insert above
  // ran without it.
  note.text = payload.text;
  return note;
}

// For notes that start without attachments; the version keeps its default of 1, the one version
// open accepts.
LockedNotePayload textOnly(const std::string& text) {
  LockedNotePayload payload;
  payload.text = text;
  return payload;
}

// Generation 0 keeps the plain note id, as recoveries of unlocked notes do.
std::string recoverySeed(const std::string& noteId, std::int64_t generation) {
  if (generation == 0) return noteId;
  // The zero byte separates the id from the suffix. Generation 2 gives the id, a zero byte and
  // "orphan-generation:2", so each generation leads to a different recovery id for the same text.
  return noteId + '\0' + "orphan-generation:" + std::to_string(generation);
}

Note fetchNote(Connection& c, const std::string& noteId) {
  auto note = Note::fetchOne(c, noteId);
  if (!note) throw StoreError::noteNotFound(noteId);
  return *note;
}

// The revision is raised in SQL and not bound. A save based on revision 4 leaves 5, and a second
// save still based on 4 then fails with a conflict that reports 5.
constexpr const char* kUpdateLockedTextSQL =
    "UPDATE note SET encryptedPayload = ?, title = ?, titleKey = ?, modifiedAt = ?, "
    "revision = revision + 1\nWHERE id = ?";

}  // namespace

Note LockedNoteAccess::createLockedNote(Connection& connection, const std::string& noteId,
                                        const std::string& text, const SymmetricKey& key) {
  return insertLockedRow(connection, noteId, textOnly(text), key, NoteIndexer::currentTime());
}

// Runs inside the caller's write, so the checks, the sealed text, the tags and the attachment rows
// belong together. The revision is compared before the payload is opened, and opening it proves
// that the key is the note's before new text is sealed under it.
Note LockedNoteAccess::updateLockedText(Connection& connection, const std::string& noteId,
                                        const std::string& text, std::int64_t baseRevision,
                                        Timestamp date, const SymmetricKey& key) {
  const Note stored = fetchNote(connection, noteId);
  NotePrivacy::requireNoPendingTransition(noteId, connection);
  if (stored.revision != baseRevision) throw StoreError::revisionConflict(stored.revision);
  const LockedNotePayload opened = LockedNotePayload::open(stored, key);
  const std::string normalized = TextNormalization::normalizeLineEndings(text);
  const NoteMetadata metadata = NoteParser::metadata(normalized);

  // A name the text links gets its identifier now, so a file added for it later takes it over.
  LockedNotePayload::NameMap ids =
      LockedNotePayload::resolvedAttachmentIDs(opened.attachments, opened.attachmentIDs);
  // Names are compared by their key, so two spellings with the same key share one identifier.
  // Names already in the payload are entered first and keep theirs.
  std::set<std::string> known;
  for (const auto& [name, id] : ids) known.insert(NotePrivacy::filenameKey(name));
  const Timestamp now = NoteIndexer::currentTime();
  const std::set<std::string> linked = NotePrivacy::linkedAttachmentKeys(normalized);
  for (const auto& ref : metadata.attachments) {
    // This string hides the encryption key of the same name inside the loop; the sealing below
    // uses the encryption key again.
    const std::string key = NotePrivacy::filenameKey(ref.filename);
    if (linked.contains(key) && known.insert(key).second) ids[ref.filename] = newUUIDv7(now);
  }
  // The stored names are passed on unchanged. If the payload has a.png with identifier A and the
  // text now also links b.png, the identifiers gain b.png with a new B, while attachments still
  // lists only A.mch: b.png has a name but no file yet.
  const LockedNotePayload payload{opened.version, normalized, opened.attachments, ids};
  connection.execute(kUpdateLockedTextSQL, payload.sealed(key, noteId), metadata.title,
                     TitleKey::make(metadata.title), roundToMilliseconds(date), noteId);
  NoteIndexer::indexTags(metadata.tags, noteId, connection);
  // Needs the extended identifiers, so that a newly linked name gets its attachment row in the
  // same write.
  NotePrivacy::reconcileLockedAttachmentRows(normalized, ids, noteId, connection);
  // Read again to return the raised revision and the new title; the text is added by hand because
  // the row has it only in sealed form.
  Note note = fetchNote(connection, noteId);
  note.text = normalized;
  return note;
}

Note LockedNoteAccess::commitText(const std::string& noteId, const std::string& text,
                                  std::int64_t baseRevision, Timestamp date) const {
  return withKey([&](const SymmetricKey& key) {
    return store_.write(
        [&](Connection& c) { return updateLockedText(c, noteId, text, baseRevision, date, key); });
  });
}

// ---- copies

Note LockedNoteAccess::createLockedCopy(Connection& c, const std::string& sourceId,
                                        const std::string& text, const SymmetricKey& key,
                                        const std::string& copyId, Timestamp date,
                                        bool keepPlacement, const NotePrivacy& privacy,
                                        const AttachmentFiles& files,
                                        std::optional<AttachmentFiles::Staged>& staged) {
  // The source is read and opened inside the write that inserts the copy, so its identifiers,
  // stored names and lock state belong to one state of the note.
  const Note source = fetchNote(c, sourceId);
  const LockedNotePayload payload = LockedNotePayload::open(source, key);
  const std::string normalized = TextNormalization::normalizeLineEndings(text);
  const auto sourceFiles = privacy.attachmentFiles(sourceId);

  // Every attachment gets a new identifier and so a new stored name, and its file is sealed
  // again under that name: a copy shares no key material with its source. One the source let go
  // here with its file has nothing left to copy. One whose file has not come (its download still
  // open) is named without a file, as the source names it, instead of failing the copy.
  const LockedNotePayload::NameMap ids =
      LockedNotePayload::resolvedAttachmentIDs(payload.attachments, payload.attachmentIDs);
  const std::set<std::string> linked = NotePrivacy::linkedAttachmentKeys(normalized);
  // True only when the payload gives the name a stored file and that file lies in the source's
  // folder. A name with an identifier but no stored name counts as not here.
  const auto fileHere = [&](const std::string& name) {
    const auto stored = payload.attachments.find(name);
    return stored != payload.attachments.end() && sourceFiles.files.contains(stored->second);
  };
  LockedNotePayload::NameMap newIds;
  const Timestamp now = NoteIndexer::currentTime();
  for (const auto& [name, id] : ids)
    if (NotePrivacy::keepsLockedName(linked, name, id, fileHere(name), c))
      newIds[name] = newUUIDv7(now);
  // Maps the names to their new stored files. For a.png stored as A.mch with the new identifier N,
  // newAttachments gets a.png with N.mch, oldByNew gets N.mch with A.mch, and N.mch is staged. A
  // name without a file is skipped here but stays in newIds.
  LockedNotePayload::NameMap newAttachments;
  std::map<std::string, std::string> oldByNew;
  std::vector<std::string> entries;
  for (const auto& [name, oldStored] : payload.attachments) {
    if (!newIds.contains(name) || !fileHere(name)) continue;
    std::string stored = newIds.at(name) + std::string(LockedNotePayload::storedNameSuffix);
    newAttachments[name] = stored;
    oldByNew[stored] = oldStored;
    entries.push_back(stored);
  }
  std::sort(entries.begin(), entries.end());
  // The result goes to the caller's variable at once, so the caller can still reach the staged
  // files if a later step of this write throws.
  staged = files.stageFiles(copyId, entries, [&](const std::string& stored, const fs::path& file) {
    const std::string& oldStored = oldByNew.at(stored);
    auto found = sourceFiles.files.find(oldStored);
    // The listing was made earlier and the lookup can fail; the copy then stops with an error
    // instead of ending up with a stored name that has no file.
    if (found == sourceFiles.files.end()) throw NotePrivacyError::attachmentMissing(oldStored);
    // The stored name is part of the encryption, so the old name opens the file and the new one
    // seals it. Copying the bytes under a new name would not do.
    ChunkedCipher::reencrypt(found->second, file, key, oldStored, stored);
  });
  // Recorded on the same connection as the new note, so the record of the staged files and the row
  // that refers to them are written together.
  files.recordStaging(*staged, std::nullopt, c);

  Note copy = insertLockedRow(c, copyId, {payload.version, normalized, newAttachments, newIds}, key,
                              date, keepPlacement ? &source : nullptr);
  // Tells the row update which names came with a file. These get a row even when the text no
  // longer links them; the row is then marked deleted.
  std::set<std::string> copied;
  for (const auto& [name, stored] : newAttachments) copied.insert(name);
  NotePrivacy::reconcileLockedAttachmentRows(normalized, newIds, copyId, c, copied);
  // Run only after the copy's row exists, and in the same write, since both statements name the
  // copy as well as the source.
  if (keepPlacement) {
    c.execute(NoteRows::kTakeOverPinsSQL, copyId, sourceId, copyId);
    c.execute(NoteRows::kTakeOverImportSQL, copyId, 1, sourceId, ExternalRef::textHash(normalized));
  }
  return copy;
}

Note LockedNoteAccess::copy(const std::string& noteId, const std::string& text, Timestamp date,
                            bool keepPlacement) const {
  return withKey([&](const SymmetricKey& key) {
    const NotePrivacy privacy(store_);
    const AttachmentFiles files(store_.paths(), store_.db());
    // Chosen before the write because the staged files, the sealing context and the row must all
    // use the same id.
    const std::string copyId = newUUIDv7(date);
    auto [copy, staged] = stagedWrite(files, [&](Connection& c, auto& staged) {
      return createLockedCopy(c, noteId, text, key, copyId, date, keepPlacement, privacy, files,
                              staged);
    });
    // Comes after the staged write has returned, when the copy's row is in place. With nothing
    // staged there is nothing to finish.
    if (staged) files.finishStaged(*staged);
    return copy;
  });
}

Note LockedNoteAccess::conflictCopy(const std::string& noteId, const std::string& text,
                                    Timestamp date) const {
  return copy(noteId, text, date, true);
}

Note LockedNoteAccess::copyNote(const std::string& noteId, const std::string& text,
                                Timestamp date) const {
  return copy(noteId, text, date, false);
}

// ---- recovered text

BrowserRecoveryResult LockedNoteAccess::saveRecoveredText(const std::string& noteId,
                                                          const std::string& text,
                                                          std::int64_t baseRevision,
                                                          Timestamp date) const {
  return recover(noteId, text, baseRevision, date, nullptr, false);
}

BrowserRecoveryResult LockedNoteAccess::saveOrphanedText(const std::string& noteId,
                                                         const std::string& text,
                                                         std::int64_t baseRevision,
                                                         Timestamp date) const {
  return recover(noteId, text, baseRevision, date, nullptr, true);
}

BrowserRecoveryResult LockedNoteAccess::recoverText(const std::string& noteId,
                                                    const std::string& text,
                                                    std::int64_t baseRevision, Timestamp date,
                                                    const JournalRecoveryContext& context) const {
  return recover(noteId, text, baseRevision, date, &context, false);
}

// Saves text that could not go into its note as a new locked note. The id is derived from the
// seed, base revision, normalized text and key, so running the same recovery again finds the first
// result instead of adding a second note. The result says whether a note was created.
BrowserRecoveryResult LockedNoteAccess::recover(const std::string& noteId, const std::string& text,
                                                std::int64_t baseRevision, Timestamp date,
                                                const JournalRecoveryContext* context,
                                                bool tolerateUnlocked) const {
  using FileKind = FileOperationError::Kind;
  const std::string normalized = TextNormalization::normalizeLineEndings(text);
  struct Outcome {
    std::string id;
    bool created;
  };
  const Outcome outcome = withKey([&](const SymmetricKey& key) {
    return store_.write([&](Connection& c) -> Outcome {
      // Comes first in the write, before any payload is opened or sealed with this key.
      requireCurrentEnvelope(c);
      // A note that is gone does not stop the recovery. A locked one must open with this key, and
      // an unlocked one is refused unless the caller tolerates it, as saveOrphanedText does.
      if (auto existing = Note::fetchOne(c, noteId)) {
        if (existing->isLocked) {
          LockedNotePayload::open(*existing, key);
        } else if (!tolerateUnlocked) {
          throw FileOperationError(FileKind::fileWriteNoPermission);
        }
      }
      auto record = [&](std::int64_t generation, const std::string& id) {
        if (context) JournalRecoveryGeneration::save(*context, generation, id, c);
      };
      // With a context the search goes on from the generation saved earlier, so ids already given
      // up are not tried again.
      std::int64_t generation = context ? JournalRecoveryGeneration::load(*context, c) : 0;
      // Each round tries one id and ends in a new row, a reused row, an error or the next
      // generation. If the row at generation 0 cannot be reused, generation 1 gives another id,
      // and the generation that succeeds is recorded in the same write.
      for (;;) {
        const std::string id = JournalRecoveryContext::recoveryNoteID(
            recoverySeed(noteId, generation), baseRevision, normalized, key);
        auto row = Note::fetchOne(c, id);
        if (!row) {
          insertLockedRow(c, id, textOnly(normalized), key, date);
          record(generation, id);
          return {id, true};
        }
        const bool recorded =
            context && JournalRecoveryGeneration::matches(*context, generation, id, c);
        // Stays empty when the text cannot be used: a locked row this key does not open, or an
        // unlocked row that this recovery did not record.
        std::optional<std::string> readable;
        if (row->isLocked) {
          try {
            readable = LockedNotePayload::open(*row, key).text;
          } catch (const Error&) {
            // A payload this key does not open is never ours.
          }
        } else if (recorded) {
          readable = row->text;
        }
        // A recorded row has only to be readable and not deleted. An unrecorded one must also lie
        // in the notes list with identical text, so that someone else's note is not reported as
        // the saved text.
        const bool reusable = !row->deletedAt && readable &&
                              (recorded || (row->location == NoteLocation::notes &&
                                            TextNormalization::isIdentical(*readable, normalized)));
        if (reusable) {
          record(generation, id);
          return {id, false};
        }
        // Without a context there is only the one id to try.
        if (!context || generation == std::numeric_limits<std::int64_t>::max())
          throw FileOperationError(FileKind::fileWriteFileExists);
        ++generation;
      }
    });
  });
  // Another writer may have changed the note since the commit.
  auto stored = note(outcome.id);
  if (!stored || !stored->isLocked || stored->deletedAt ||
      stored->location != NoteLocation::notes ||
      !TextNormalization::isIdentical(stored->text, normalized))
    throw FileOperationError(FileKind::fileWriteUnknown);
  return {*stored, outcome.created};
}

}  // namespace kivo
