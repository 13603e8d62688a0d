#include "privacy/locked_note_access.h"

#include <cstdint>
#include <limits>
#include <set>

#include "attachments/attachment_files.h"
#include "crypto/chunked_cipher.h"
#include "crypto/digest.h"
#include "crypto/note_cipher.h"
#include "crypto/protocol_labels.h"
#include "db/log_scrub_mark.h"
#include "db/note_indexer.h"
#include "db/note_privacy.h"
#include "db/note_snapshots.h"
#include "db/store_error.h"
#include "focus/capture_lock_guard.h"
#include "foundation/file_operation_error.h"
#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"
#include "foundation/title_key.h"
#include "foundation/uuid_v7.h"
#include "parser/note_parser.h"
#include "privacy/locked_note_payload.h"

namespace fs = std::filesystem;

namespace kivo {
namespace {

NotePrivacyError privacyError(NotePrivacyError::Kind kind) { return NotePrivacyError(kind); }

bool hasStagingRow(Connection& c, const std::string& noteId) {
  return c.selectOne<std::int64_t>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId = ?)",
                                   noteId)
             .value_or(0) == 1;
}

// Installs the batch made in the committed transaction, then finishes the transition.
void finishAfterCommit(const NotePrivacy& privacy, const AttachmentFiles& files,
                       const AttachmentFiles::Staged& staged, const std::string& noteId) {
  NotePrivacy::runStepHook("afterCommit", noteId);
  files.finishStaged(staged);
  NotePrivacy::runStepHook("afterInstall", noteId);
  privacy.finishTransition(noteId);
}

// A row of the locked note that its sealed body does not name came by sync beside a version
// naming it that lost or is still to come. Unlocking has no name for it and keeps only the files
// the body names, so it is dropped here and never sent: not as a change of this computer's,
// which could never be prepared without its file, nor as a deletion, as its picture lives on in
// that version. The open version this computer sends then does not list it.
void dropUnnamedAttachmentRows(const std::string& noteId,
                               const LockedNotePayload::NameMap& namedIDs, Connection& c) {
  std::set<std::string> named;
  for (const auto& [filename, id] : namedIDs) named.insert(id);
  std::vector<std::string> unnamed;
  auto rows = c.prepare("SELECT id FROM attachment WHERE noteId = ?");
  rows.bindAll(noteId);
  while (rows.step())
    if (!named.contains(rows.columnText(0))) unnamed.push_back(rows.columnText(0));
  for (const std::string& id : unnamed) {
    c.execute("DELETE FROM attachment WHERE id = ?", id);
    c.execute("DELETE FROM sync_dirty WHERE entityType = 'attachment' AND localId = ?", id);
  }
}

}  // namespace

LockedNoteAccess::LockedNoteAccess(NoteStore store, SymmetricKey key, CryptoEnvelope envelope)
    : store_(std::move(store)), key_(std::move(key)), envelopeAtUnlock_(std::move(envelope)) {}

SymmetricKey LockedNoteAccess::requireKey() const {
  std::lock_guard lock(keyMutex_);
  if (!key_) throw privacyError(NotePrivacyError::Kind::accessRevoked);
  return *key_;
}

void LockedNoteAccess::revoke() {
  std::lock_guard lock(keyMutex_);
  key_.reset();
}

bool LockedNoteAccess::isRevoked() const {
  std::lock_guard lock(keyMutex_);
  return !key_;
}

void LockedNoteAccess::requireCurrentEnvelope(Connection& connection) const {
  std::optional<CryptoEnvelope> atUnlock;
  {
    std::lock_guard lock(envelopeMutex_);
    atUnlock = envelopeAtUnlock_;
  }
  if (!atUnlock) throw privacyError(NotePrivacyError::Kind::accessRevoked);
  auto stored = NotePrivacy::storedEnvelope(connection);
  if (!stored || *stored != *atUnlock) throw privacyError(NotePrivacyError::Kind::accessRevoked);
}

void LockedNoteAccess::validateJournalDirectory(const fs::path& folder) const {
  auto standardized = [](const fs::path& path) {
    fs::path normal = path.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
  };
  if (standardized(store_.paths().journalURL()) != standardized(folder))
    throw privacyError(NotePrivacyError::Kind::accessRevoked);
  withKey([&](const SymmetricKey&) {
    store_.db().read([&](Connection& c) { requireCurrentEnvelope(c); });
  });
}

void LockedNoteAccess::refreshEnvelope(const std::string& password) {
  withKey([&](const SymmetricKey& held) {
    auto stored = store_.db().read([](Connection& c) { return NotePrivacy::storedEnvelope(c); });
    if (!stored) throw privacyError(NotePrivacyError::Kind::accessRevoked);
    SymmetricKey opened = CryptoEnvelope::openVaultKey(*stored, password);
    // Same key or not, told without comparing key bytes.
    const std::string identity = hmacSha256(held.bytes(), kKeyIdentityLabel);
    if (!hmacSha256Matches(opened.bytes(), kKeyIdentityLabel, identity))
      throw privacyError(NotePrivacyError::Kind::accessRevoked);
    std::lock_guard lock(envelopeMutex_);
    envelopeAtUnlock_ = std::move(*stored);
  });
}

std::optional<Note> LockedNoteAccess::note(const std::string& noteId) const {
  return withKey([&](const SymmetricKey& key) {
    return store_.db().read([&](Connection& c) -> std::optional<Note> {
      auto note = Note::fetchOne(c, noteId);
      if (!note || !note->isLocked) return note;
      note->text = LockedNotePayload::open(*note, key).text;
      return note;
    });
  });
}

void LockedNoteAccess::lockNote(const std::string& noteId) const {
  withKey([&](const SymmetricKey& key) {
    const NotePrivacy privacy(store_);
    const AttachmentFiles files(store_.paths(), store_.db());
    // Until the finish empties the log, the old text is in its frames and in the pages of the
    // database that the commit replaced.
    LogScrubMark mark(store_.db().pool());
    auto [locked, staged] = stagedWrite(files, [&](Connection& c, auto& staged) {
      auto note = Note::fetchOne(c, noteId);
      if (!note) throw StoreError::noteNotFound(noteId);
      if (note->isLocked) {
        // Already locked: only prove that this key is the note's.
        LockedNotePayload::open(*note, key);
        return false;
      }
      NotePrivacy::requireNoPendingTransition(noteId, c);
      if (store_.retention().isRetained(noteId))
        throw privacyError(NotePrivacyError::Kind::pendingEdits);
      if (hasStagingRow(c, noteId) || files.hasForeignStaging(noteId) ||
          files.hasStagingEntries(noteId))
        throw privacyError(NotePrivacyError::Kind::pendingAttachments);
      CaptureLockGuard::noteWillLock(noteId);
      privacy.requireNoPendingJournal(noteId);
      const auto onDisk = privacy.attachmentFiles(noteId);

      // Rows by file name, deleted ones included; files take over the id of the row whose
      // name has the same key, the others get new ids.
      LockedNotePayload::NameMap ids;
      std::map<std::string, std::string> rowNameByKey;
      std::set<std::string> letGo;
      {
        auto s = c.prepare(
            "SELECT filename, id, deletedAt IS NOT NULL FROM attachment WHERE noteId = ?");
        s.bindAll(noteId);
        while (s.step()) {
          std::string filename = s.column<std::string>(0);
          rowNameByKey.emplace(FilenameKey::make(filename), filename);
          ids[filename] = s.column<std::string>(1);
          if (s.column<bool>(2)) letGo.insert(ids[filename]);
        }
      }
      const Timestamp now = NoteIndexer::currentTime();
      for (const auto& [name, path] : onDisk.files) {
        auto row = rowNameByKey.find(FilenameKey::make(name));
        if (row == rowNameByKey.end()) {
          ids[name] = newUUIDv7(now);
          continue;
        }
        std::string id = ids.at(row->second);
        ids.erase(row->second);
        ids[name] = std::move(id);
        rowNameByKey.erase(row);
      }
      // A picture let go with its file (removed with its files) has nothing left to seal: its
      // row goes now, and sync sends its deletion, instead of a sealed row without a file that
      // no run can ever send.
      const std::set<std::string> linked = NotePrivacy::linkedAttachmentKeys(note->text);
      for (const auto& [key, filename] : rowNameByKey)
        if (letGo.contains(ids.at(filename)) && !linked.contains(key)) {
          c.execute("DELETE FROM attachment WHERE id = ? AND noteId = ?", ids.at(filename), noteId);
          ids.erase(filename);
        }
      LockedNotePayload payload{1, note->text, {}, ids};
      std::map<std::string, fs::path> plainByStored;
      std::vector<std::string> storedNames;
      for (const auto& [name, path] : onDisk.files) {
        auto [filename, stored] = lockedFileName(name, ids);
        payload.attachments[filename] = stored;
        plainByStored[stored] = path;
        storedNames.push_back(stored);
      }
      std::sort(storedNames.begin(), storedNames.end());

      staged = files.stageFiles(noteId, storedNames,
                                [&](const std::string& stored, const fs::path& file) {
                                  encryptPlainFile(stored, file, plainByStored, key);
                                });
      files.recordStaging(*staged, std::nullopt, c);

      c.execute(
          "UPDATE note SET text = '', subtitle = '', isLocked = 1, encryptedPayload = ?, "
          "revision = revision + 1 WHERE id = ?",
          payload.sealed(key, noteId), noteId);
      c.execute("UPDATE attachment SET filenameKey = '/' || id WHERE noteId = ?", noteId);
      std::set<std::string> sealed;
      for (const auto& [name, path] : onDisk.files) sealed.insert(name);
      NotePrivacy::reconcileLockedAttachmentRows(note->text, ids, noteId, c, sealed);
      NoteSnapshots::seal(c, noteId, key);
      NotePrivacy::purgeSearchData(noteId, c);
      NotePrivacy::recordTransition(noteId, true, storedNames, c);
      return true;
    });
    if (locked) finishAfterCommit(privacy, files, *staged, noteId);
    mark.dismiss();
  });
}

void LockedNoteAccess::removeLock(const std::string& noteId) const {
  withKey([&](const SymmetricKey& key) {
    const NotePrivacy privacy(store_);
    const AttachmentFiles files(store_.paths(), store_.db());
    // The transaction writes the plain text: frames of it that no commit covers must not
    // outlive the mark.
    LogScrubMark mark(store_.db().pool());
    auto [dropped, staged] = stagedWrite(files, [&](Connection& c, auto& staged) {
      auto note = Note::fetchOne(c, noteId);
      if (!note) throw StoreError::noteNotFound(noteId);
      const LockedNotePayload payload = LockedNotePayload::open(*note, key);
      if (store_.retention().isRetained(noteId))
        throw privacyError(NotePrivacyError::Kind::pendingEdits);
      privacy.requireNoPendingJournal(noteId);
      NotePrivacy::requireNoPendingTransitionOrStaging(noteId, c);
      const auto onDisk = privacy.attachmentFiles(noteId);

      const auto ids =
          LockedNotePayload::resolvedAttachmentIDs(payload.attachments, payload.attachmentIDs);
      dropUnnamedAttachmentRows(noteId, ids, c);

      std::vector<std::string> filenames;
      for (const auto& [name, stored] : payload.attachments) filenames.push_back(name);
      staged = files.stageFiles(noteId, filenames,
                                [&](const std::string& filename, const fs::path& file) {
                                  decryptLockedFile(filename, file, payload, onDisk.files, key);
                                });
      files.recordStaging(*staged, std::nullopt, c);

      c.execute(
          "UPDATE note SET text = ?, isLocked = 0, encryptedPayload = NULL, revision = revision "
          "+ 1 WHERE id = ?",
          payload.text, noteId);
      std::size_t unopened = NoteSnapshots::unseal(c, noteId, key);
      NotePrivacy::reconcileLockedAttachmentRows(payload.text, ids, noteId, c,
                                                 {filenames.begin(), filenames.end()});
      c.execute("UPDATE attachment SET filenameKey = '/' || id WHERE noteId = ?", noteId);
      for (const auto& [filename, id] : ids) {
        c.execute("UPDATE attachment SET filename = ?, filenameKey = ? WHERE id = ? AND noteId = ?",
                  filename, FilenameKey::make(filename), id, noteId);
      }
      NoteIndexer::index(noteId, payload.text, c);
      NotePrivacy::recordTransition(noteId, false, filenames, c);
      return unopened;
    });
    // Committed: the note is plain, its text the person's to see.
    mark.dismiss();
    NoteSnapshots::reportDropped(dropped, noteId);
    finishAfterCommit(privacy, files, *staged, noteId);
  });
}

}  // namespace kivo
