#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <variant>

#include "backuppackage/backup_package.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_envelope.h"
#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "db/note.h"
#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "store/note_store.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

NotePrivacyError privacyError(NotePrivacyError::Kind kind) { return NotePrivacyError(kind); }

// Unreplayed or non-empty journals of the note hold edits its payload does not have yet.
void refusePendingJournal(const fs::path& folder, const std::string& noteId) {
  const std::string prefix = noteId + ".";
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (name.find(".unreplayed") != std::string::npos)
      throw privacyError(NotePrivacyError::Kind::pendingEdits);
    if (entry.path().extension() == ".jsonl" && NotePrivacy::holdsBytes(entry.path()))
      throw privacyError(NotePrivacyError::Kind::pendingEdits);
  }
}

// The chunked files of a locked note's folder, each "<UUID>.mch"; anything else is refused.
std::vector<std::string> lockedFileNames(const fs::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw FileError("lstat", folder, errno);
  }
  if (!S_ISDIR(status.st_mode)) throw privacyError(NotePrivacyError::Kind::invalidPayload);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    AttachmentFiles::validateFilename(name);
    const std::string_view suffix = LockedNotePayload::storedNameSuffix;
    if (!name.ends_with(suffix) ||
        !isUUIDText(std::string_view(name).substr(0, name.size() - suffix.size())))
      throw privacyError(NotePrivacyError::Kind::invalidPayload);
    struct stat file {};
    if (::lstat(entry.path().c_str(), &file) != 0) throw FileError("lstat", entry.path(), errno);
    if (!S_ISREG(file.st_mode)) throw privacyError(NotePrivacyError::Kind::invalidPayload);
    names.push_back(name);
  }
  return names;
}

// What `open` reads under the old key, or under the new one for what came sealed under it
// already: a locked picture or version of the account's taken here while this library's own
// key still sealed its notes. What opens under neither keeps the library as it is: the change
// waits, held, and the rest of the pass goes on.
template <typename Open>
auto openedUnderEither(const Open& open, const SymmetricKey& oldKey, const SymmetricKey& newKey) {
  try {
    return open(oldKey);
  } catch (const CryptoError& error) {
    if (error.kind() != CryptoError::Kind::tampered) throw SyncNotePasswordError::differentVaults();
  }
  try {
    return open(newKey);
  } catch (const CryptoError&) {
    throw SyncNotePasswordError::differentVaults();
  }
}

}  // namespace

SyncNoteMergeResult SyncMaterializer::openedUnderThisNotesKey(
    const std::function<SyncNoteMergeResult()>& merge) {
  try {
    return merge();
  } catch (const CryptoError& error) {
    if (error.kind() == CryptoError::Kind::tampered) throw SyncNotePasswordError::differentVaults();
    throw;
  }
}

void SyncMaterializer::applyVaultChange(const SymmetricKey& oldKey, const SymmetricKey& newKey,
                                        const AttachmentFiles& files,
                                        std::vector<AttachmentFiles::Staged>& staged, Connection& c,
                                        std::stop_token stop) const {
  reencryptVault(oldKey, newKey, files, staged, c, stop);
  // What this library sealed under its own key may have left already: every locked note and
  // picture goes out again under the account's, so that each computer opens it with the
  // account's password.
  c.execute(
      "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) SELECT 'note',id,1,0 "
      "FROM note WHERE isLocked=1 ON CONFLICT(entityType,localId) DO UPDATE SET "
      "generation=generation+1,tombstone=0");
  c.execute(
      "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) SELECT 'attachment',"
      "a.id,1,0 FROM attachment a JOIN note n ON n.id=a.noteId WHERE n.isLocked=1 AND "
      "a.deletedAt IS NULL ON CONFLICT(entityType,localId) DO UPDATE SET "
      "generation=generation+1,tombstone=0");
}

void SyncMaterializer::reencryptVault(const SymmetricKey& oldKey, const SymmetricKey& newKey,
                                      const AttachmentFiles& files,
                                      std::vector<AttachmentFiles::Staged>& staged, Connection& c,
                                      std::stop_token stop) const {
  if (c.selectOne<std::int64_t>("SELECT (SELECT COUNT(*) FROM staging_batch)+(SELECT COUNT(*) FROM "
                                "privacy_transition)") != std::optional<std::int64_t>(0))
    throw privacyError(NotePrivacyError::Kind::pendingAttachments);
  const std::vector<Note> notes = Note::fetchAll(c, "SELECT * FROM note WHERE isLocked=1");
  for (const Note& note : notes) {
    throwIfCancelled(stop);
    refusePendingJournal(paths_.journalURL(), note.id);
    if (!note.encryptedPayload) throw privacyError(NotePrivacyError::Kind::invalidPayload);
    const std::string plaintext = openedUnderEither(
        [&](const SymmetricKey& key) {
          return NoteCipher::open(
              std::string_view(reinterpret_cast<const char*>(note.encryptedPayload->data()),
                               note.encryptedPayload->size()),
              key, note.id);
        },
        oldKey, newKey);
    if (LockedNotePayload::decode(plaintext).version != 1)
      throw privacyError(NotePrivacyError::Kind::invalidPayload);

    AttachmentFiles::validateFilename(note.id);
    const fs::path folder = files.noteFolder(note.id);
    const std::vector<std::string> names = lockedFileNames(folder);
    // Streamed chunk by chunk from the old file into the staged one, each under its own name.
    staged.push_back(
        files.stageFiles(note.id, names, [&](const std::string& name, const fs::path& destination) {
          openedUnderEither(
              [&](const SymmetricKey& key) {
                ChunkedCipher::reencrypt(folder / name, destination, key, newKey, name, name);
                return 0;
              },
              oldKey, newKey);
        }));
    files.recordStaging(staged.back(), staged.back().replacing, c);

    const std::string sealed = NoteCipher::seal(plaintext, newKey, note.id);
    c.execute("UPDATE note SET encryptedPayload=?,revision=revision+1 WHERE id=?",
              Bytes(sealed.begin(), sealed.end()), note.id);
    c.execute(
        "DELETE FROM sync_attachment_cache WHERE attachmentId IN "
        "(SELECT id FROM attachment WHERE noteId=?)",
        note.id);
    c.execute("UPDATE attachment SET sha256=NULL,byteSize=NULL,fileModifiedAt=NULL WHERE noteId=?",
              note.id);
    runStepHook("noteConverted", note.id);
  }
}

std::optional<SyncMaterializer::PasswordAuthorization> SyncMaterializer::authorizePasswordChange(
    const SyncRemoteValue& value, const std::shared_ptr<LockedNoteAccess>& access,
    const std::optional<std::string>& password, std::stop_token stop) const {
  const auto* remote = std::get_if<SyncRemoteValue::LockEnvelope>(&value.value);
  if (!remote || !access || !password) return std::nullopt;
  const std::optional<std::string> stored = database_.read([](Connection& c) {
    const bool locked =
        c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE isLocked=1)").value_or(false);
    return locked ? c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1")
                  : std::nullopt;
  });
  if (!stored || *stored == remote->envelope) return std::nullopt;

  const SymmetricKey oldKey = access->requireKey();
  std::optional<SymmetricKey> opened;
  try {
    opened = CryptoEnvelope::openVaultKey(CryptoEnvelope::decode(remote->envelope), *password,
                                          CryptoEnvelope::minimumIterations,
                                          CryptoEnvelope::maximumIterations);
  } catch (const CryptoError& error) {
    // The password typed here is this library's own, not the one that changed elsewhere: the
    // envelope waits for that one, and the rest of the pass goes on.
    if (error.kind() != CryptoError::Kind::wrongPassword) throw;
    return std::nullopt;
  }
  const SymmetricKey newKey = std::move(*opened);
  const bool sameKey = oldKey == newKey;

  // The access's key must really open this library's envelope and notes before anything is
  // converted with it. A locked version of the account's taken here before its password was
  // typed is sealed under the new key already: the conversion takes it as it is.
  const NoteStore store(database_, nullptr, paths_);
  const CryptoEnvelope storedEnvelope = CryptoEnvelope::decode(*stored);
  try {
    NotePrivacy(store).unlockWithKey(oldKey, storedEnvelope)->revoke();
  } catch (const CryptoError& error) {
    if (error.kind() != CryptoError::Kind::tampered) throw;
    NotePrivacy(store).unlockWithKey(newKey, storedEnvelope)->revoke();
  }
  access->requireKey();

  if (sameKey) return PasswordAuthorization{*stored, std::nullopt};
  BackupPackage(LibraryBackup{database_, paths_}).createRolling(stop);
  return PasswordAuthorization{*stored, std::pair{oldKey, newKey}};
}

}  // namespace kivo
