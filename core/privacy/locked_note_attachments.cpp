// Attachment files of locked notes: adds, reads and the per-file steps of locking.
#include <algorithm>
#include <set>

#include "attachments/attachment_store.h"
#include "crypto/chunked_cipher.h"
#include "crypto/digest.h"
#include "db/note_indexer.h"
#include "db/store_error.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_v7.h"
#include "privacy/locked_note_access.h"

namespace fs = std::filesystem;

namespace kivo {
namespace {

// Turns an absent row into noteNotFound, so callers work on a real note. Called inside a write,
// the throw also ends that write before anything is staged.
Note fetchNote(Connection& c, const std::string& noteId) {
  auto note = Note::fetchOne(c, noteId);
  if (!note) throw StoreError::noteNotFound(noteId);
  return *note;
}

// The payload's entry for `filename`, compared by file-name key.
const std::string* storedNameOf(const LockedNotePayload& payload, const std::string& filename) {
  // Names are compared by key rather than byte for byte, so another spelling with the same key
  // finds the same entry. The returned pointer refers into `payload` and is valid only while that
  // entry stays in place.
  const std::string key = NotePrivacy::filenameKey(filename);
  for (const auto& [name, stored] : payload.attachments) {
    if (NotePrivacy::filenameKey(name) == key) return &stored;
  }
  return nullptr;
}

// The guarded attachment must still be the one the caller saw: in the payload, with a live row,
// on disk, within the limit and with the same contents.
void verifyGuard(const AttachmentSourceGuard& guard, const Note& note,
                 const LockedNotePayload& payload, const std::map<std::string, fs::path>& onDisk,
                 const SymmetricKey& key, Connection& c) {
  // Only a FileError from the note check is translated to `changed`; other errors reach the caller
  // as they are.
  try {
    guard.verifyNote(note);
  } catch (const AttachmentFiles::FileError&) {
    throw AttachmentSourceGuard::Failure::changed();
  }
  const std::string* stored = storedNameOf(payload, guard.filename);
  if (!stored) throw AttachmentSourceGuard::Failure::changed();
  // Rows of a locked note carry the stored name, not the name the user sees, so the query binds
  // `*stored`. A row with `deletedAt` set counts as gone even if its file is still on disk.
  const bool live = c.selectOne<std::int64_t>(
                         "SELECT EXISTS(SELECT 1 FROM attachment WHERE noteId=? AND filename=? AND "
                         "deletedAt IS NULL)",
                         note.id, *stored)
                        .value_or(0) == 1;
  auto file = onDisk.find(*stored);
  if (!live || file == onDisk.end()) throw AttachmentSourceGuard::Failure::changed();
  // The contents check needs the plaintext in memory. `maximumBytes` bounds how much is decrypted,
  // and the buffer is wiped on both ways out below.
  std::string bytes = ChunkedCipher::decryptData(file->second, key, *stored,
                                                 static_cast<std::uint64_t>(guard.maximumBytes));
  try {
    guard.verifyContents(bytes);
  } catch (...) {
    wipe(bytes);
    throw;
  }
  wipe(bytes);
}

}  // namespace

// ---- per-file steps of locking and removing a lock

std::pair<std::string, std::string> LockedNoteAccess::lockedFileName(
    const std::string& filename, const LockedNotePayload::NameMap& ids) {
  // `ids` must hold `filename` under exactly this spelling, since `at` throws std::out_of_range
  // otherwise. With the identifier X, "a.png" gives ("a.png", "X.mch").
  return {filename, ids.at(filename) + std::string(LockedNotePayload::storedNameSuffix)};
}

void LockedNoteAccess::encryptPlainFile(const std::string& stored, const fs::path& destination,
                                        const std::map<std::string, fs::path>& plainByStored,
                                        const SymmetricKey& key) {
  // The stored name is passed as context as well as being the lookup key. Decryption has to pass
  // the same name, so a file encrypted here cannot simply be renamed later.
  ChunkedCipher::encryptFile(plainByStored.at(stored), destination, key, stored);
}

void LockedNoteAccess::decryptLockedFile(const std::string& filename, const fs::path& destination,
                                         const LockedNotePayload& payload,
                                         const std::map<std::string, fs::path>& lockedFiles,
                                         const SymmetricKey& key) {
  // This lookup is by exact name, unlike storedNameOf: callers pass names taken from the payload
  // itself. A name missing there is std::out_of_range, while a missing file is attachmentMissing.
  const std::string& stored = payload.attachments.at(filename);
  auto source = lockedFiles.find(stored);
  if (source == lockedFiles.end()) throw NotePrivacyError::attachmentMissing(filename);
  ChunkedCipher::VerifiedReader reader(source->second, key, stored);
  ChunkedCipher::decryptFile(reader, destination);
}

// ---- adds

std::string LockedNoteAccess::addAttachmentData(std::string_view bytes, const std::string& filename,
                                                const std::string& noteId) const {
  // The lambda holds a view, not a copy, of the bytes. That works because add calls it while
  // staging, before this function returns.
  NewAttachment attachment{
      filename, [bytes](const fs::path& file, const SymmetricKey& key, const std::string& stored) {
        ChunkedCipher::encryptData(bytes, file, key, stored);
      }};
  return add({std::move(attachment)}, noteId, std::nullopt, true).front();
}

std::string LockedNoteAccess::addAttachmentFile(const fs::path& file,
                                                const std::string& noteId) const {
  // The path is captured by value and the file is read only when add stages it, so an unreadable
  // source fails inside the write and rolls it back.
  NewAttachment attachment{
      file.filename().string(),
      [file](const fs::path& destination, const SymmetricKey& key, const std::string& stored) {
        ChunkedCipher::encryptFile(file, destination, key, stored);
      }};
  // add returns one name for each input, so `front` has a value here. The `true` lets the file
  // fill a link that the text already has.
  return add({std::move(attachment)}, noteId, std::nullopt, true).front();
}

std::vector<std::string> LockedNoteAccess::addAttachments(
    const std::vector<ImportedAttachment>& attachments, const std::string& noteId,
    const std::optional<AttachmentSourceGuard>& guard) const {
  // Returning before add means that an empty list succeeds even after revoke and leaves the
  // revision alone.
  if (attachments.empty()) return {};
  std::vector<NewAttachment> added;
  for (const auto& attachment : attachments) {
    // A view into the caller's vector, which outlives the add call below.
    std::string_view data = attachment.data;
    added.push_back({attachment.filename, [data](const fs::path& file, const SymmetricKey& key,
                                                 const std::string& stored) {
                       ChunkedCipher::encryptData(data, file, key, stored);
                     }});
  }
  return add(std::move(added), noteId, guard, false);
}

std::vector<std::string> LockedNoteAccess::add(std::vector<NewAttachment> attachments,
                                               const std::string& noteId,
                                               const std::optional<AttachmentSourceGuard>& guard,
                                               bool reuseLinkedIds) const {
  // The key lock spans the write, the installing of the files and the final check, so revoke
  // cannot drop the key between them.
  return withKey([&](const SymmetricKey& key) {
    const NotePrivacy privacy(store_);
    const AttachmentFiles files(store_.paths(), store_.db());
    // The batch comes back only with a committed write. If the body throws after staging,
    // stagedWrite discards the files and the payload stays as it was.
    auto [names, staged] = stagedWrite(files, [&](Connection& c, auto& staged) {
      const Note note = fetchNote(c, noteId);
      LockedNotePayload payload = LockedNotePayload::open(note, key);
      NotePrivacy::requireNoPendingTransitionOrStaging(noteId, c);
      if (guard) verifyGuard(*guard, note, payload, privacy.attachmentFiles(noteId).files, key, c);

      // Only names that have a file count as taken. A name that is merely linked in the text is in
      // `ids` but not in `payload.attachments`, so an added file can still get it.
      std::set<std::string> taken;
      for (const auto& [name, stored] : payload.attachments)
        taken.insert(NotePrivacy::filenameKey(name));
      LockedNotePayload::NameMap ids =
          LockedNotePayload::resolvedAttachmentIDs(payload.attachments, payload.attachmentIDs);
      std::vector<std::string> names;
      std::map<std::string, const NewAttachment*> byStored;
      for (const auto& attachment : attachments) {
        const std::string sanitized = AttachmentStore::sanitizedFilename(attachment.requested);
        std::string candidate;
        // Variants are tried from 1 upwards. If two files in one batch both ask for "a.png" and no
        // name is taken yet, the first gets variant 1; its key then goes into `taken`, so the
        // second moves on to variant 2.
        for (int n = 1;; ++n) {
          candidate = AttachmentFiles::numberedName(sanitized, n);
          if (!taken.contains(NotePrivacy::filenameKey(candidate))) break;
        }
        const std::string key = NotePrivacy::filenameKey(candidate);
        taken.insert(key);
        // A name the text already links has an identifier: the file takes it over, so link,
        // row and file agree.
        std::optional<std::string> id;
        if (reuseLinkedIds) {
          auto linked = std::find_if(ids.begin(), ids.end(), [&](const auto& entry) {
            return NotePrivacy::filenameKey(entry.first) == key;
          });
          // The old entry may spell the name differently. Without the erase, both spellings would
          // stay in `ids` with the same identifier.
          if (linked != ids.end()) {
            id = linked->second;
            ids.erase(linked);
          }
        }
        if (!id) id = newUUIDv7(NoteIndexer::currentTime());
        ids[candidate] = *id;
        const std::string stored = *id + std::string(LockedNotePayload::storedNameSuffix);
        payload.attachments[candidate] = stored;
        // The pointer refers to an element of the `attachments` parameter, which must not be
        // resized until staging is over.
        byStored[stored] = &attachment;
        names.push_back(candidate);
      }
      std::vector<std::string> entries;
      // `entries` follows the order of the stored names, while `names` keeps the input order that
      // the caller is promised.
      for (const auto& [stored, attachment] : byStored) entries.push_back(stored);
      // `staged` belongs to stagedWrite. Setting it before the database steps lets a failure in
      // any of them discard the files already written.
      staged =
          files.stageFiles(noteId, entries, [&](const std::string& stored, const fs::path& file) {
            byStored.at(stored)->write(file, key, stored);
          });
      // Recorded in the same transaction as the payload, so a rollback removes the record too and
      // a commit leaves both in place.
      files.recordStaging(*staged, std::nullopt, c);
      NotePrivacy::reconcileLockedAttachmentRows(payload.text, ids, noteId, c,
                                                 {names.begin(), names.end()});
      payload.attachmentIDs = ids;
      // Raising the revision makes an editor that still holds the old one run into
      // revisionConflict instead of overwriting the new payload. Title and modification date are
      // left out because the text has not changed.
      c.execute("UPDATE note SET encryptedPayload = ?, revision = revision + 1 WHERE id = ?",
                payload.sealed(key, noteId), noteId);
      return names;
    });
    NotePrivacy::runStepHook("afterCommit", noteId);
    // The body sets `staged` before it returns, so it has a value here. The write is already
    // committed: an error from here on does not undo the add.
    files.finishStaged(*staged);
    // A batch that could not be installed stays recorded for the repair at launch; until then
    // the note takes no further adds.
    store_.db().read(
        [&](Connection& c) { NotePrivacy::requireNoPendingTransitionOrStaging(noteId, c); });
    return names;
  });
}

// ---- reads

LockedNoteAccess::Located LockedNoteAccess::locate(const std::string& filename,
                                                   const std::string& noteId,
                                                   const SymmetricKey& key) const {
  // Takes the key as a parameter because callers already hold the key lock, which is not
  // re-entrant; calling withKey here would lock it twice.
  const LockedNotePayload payload = store_.db().read(
      [&](Connection& c) { return LockedNotePayload::open(fetchNote(c, noteId), key); });
  const std::string* stored = storedNameOf(payload, filename);
  if (!stored) throw NotePrivacyError::attachmentMissing(filename);
  const auto onDisk = NotePrivacy(store_).attachmentFiles(noteId);
  auto file = onDisk.files.find(*stored);
  // The payload can name a file that the folder lacks. That is reported like an unknown name,
  // under the name the caller asked for.
  if (file == onDisk.files.end()) throw NotePrivacyError::attachmentMissing(filename);
  // The listing ends with this function, so its folder handle moves into the result to keep the
  // path usable.
  return {file->second, *stored, onDisk.folder};
}

void LockedNoteAccess::decryptAttachmentToFile(const std::string& filename,
                                               const std::string& noteId,
                                               const fs::path& destination) const {
  withKey([&](const SymmetricKey& key) {
    // Keep the whole Located, not just its path, until decryption is done: it owns the folder
    // handle.
    const Located located = locate(filename, noteId, key);
    ChunkedCipher::decryptFile(located.url, key, located.stored, destination);
  });
}

std::uint64_t LockedNoteAccess::attachmentPlaintextSize(const std::string& filename,
                                                        const std::string& noteId) const {
  return withKey([&](const SymmetricKey& key) {
    // The temporary Located lives until the end of this full expression, so the folder handle is
    // still held while the size is read.
    return ChunkedCipher::plaintextSize(locate(filename, noteId, key).url);
  });
}

std::string LockedNoteAccess::decryptAttachmentData(const std::string& filename,
                                                    const std::string& noteId,
                                                    std::uint64_t limit) const {
  return withKey([&](const SymmetricKey& key) {
    const Located located = locate(filename, noteId, key);
    // `limit` goes down to the cipher, which gets the same stored name the file was encrypted
    // with.
    return ChunkedCipher::decryptData(located.url, key, located.stored, limit);
  });
}

}  // namespace kivo
