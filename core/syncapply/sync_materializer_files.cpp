// The files a pulled note's write stages: its downloads opened, or sealed for a locked copy, the
// open files of this device that a lock from another device takes over, and the sealed files a
// locked copy of a note locked here takes from it.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "crypto/note_privacy_error.h"
#include "db/note_indexer.h"
#include "foundation/filename_key.h"
#include "foundation/uuid_text.h"
#include "parser/note_parser.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace fs = std::filesystem;

std::map<std::string, fs::path> SyncMaterializer::filesToSeal(Connection& c,
                                                              const SyncNotePayload& payload,
                                                              const Downloads& downloads,
                                                              const std::string& holderNoteId,
                                                              bool freshIdentifiers) const {
  std::map<std::string, fs::path> out;
  if (!payload.isLocked) return out;
  const std::string_view suffix = LockedNotePayload::storedNameSuffix;
  const fs::path folder = paths_.attachmentsURL() / holderNoteId;
  // A picture whose row a pulled deletion let go while the open text here still links it, its
  // file still here, is sealed too: the locked version keeps what that text shows.
  const std::set<std::string> linked = NoteIndexer::linkedAttachmentKeys(NoteParser::metadata(
      c.selectOne<std::string>("SELECT text FROM note WHERE id=? AND isLocked=0", holderNoteId)
          .value_or("")));
  for (const std::string& id : payload.attachmentIds) {
    if (std::any_of(downloads.begin(), downloads.end(),
                    [&](const auto& d) { return d.payload.id == id; }))
      continue;
    auto row = c.prepare(
        "SELECT a.filename, a.deletedAt IS NOT NULL, n.isLocked FROM attachment a JOIN note n ON "
        "n.id=a.noteId WHERE a.id=? AND a.noteId=?");
    row.bindAll(id, holderNoteId);
    if (!row.step()) continue;
    const std::string stored = row.column<std::string>(0);
    // A locked copy of a note locked here takes the note's sealed file, sealed again under the
    // copy's name: the version it copies did not bring the files this device already had.
    if (row.column<bool>(2)) {
      if (!freshIdentifiers || !stored.ends_with(suffix)) continue;
    } else if (stored.ends_with(suffix) ||
               (row.column<bool>(1) && !linked.contains(FilenameKey::make(stored)))) {
      continue;
    }
    struct stat info {};
    const fs::path file = folder / stored;
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::string target =
        freshIdentifiers ? SyncLockedNoteMerge::copiedAttachmentID(id, payload.id) : id;
    out.emplace(target + std::string(suffix), file);
  }
  return out;
}

void SyncMaterializer::sealFile(const std::string& stored, const fs::path& destination,
                                const std::map<std::string, fs::path>& sources,
                                const SymmetricKey& key) {
  const fs::path& source = sources.at(stored);
  if (source.filename().string().ends_with(LockedNotePayload::storedNameSuffix))
    ChunkedCipher::reencrypt(source, destination, key, source.filename().string(), stored);
  else
    LockedNoteAccess::encryptPlainFile(stored, destination, sources, key);
}

void SyncMaterializer::produceAttachmentFile(const std::string& filename,
                                             const fs::path& destination,
                                             const Downloads& downloads, bool freshIdentifiers,
                                             const Note& note,
                                             const std::optional<SymmetricKey>& notesKey) const {
  if (downloads.empty()) throw SyncProtocolError::invalidPayload("no attachment was downloaded");
  const auto match = std::find_if(downloads.begin(), downloads.end(), [&](const auto& d) {
    if (freshIdentifiers && note.isLocked)
      return filename == SyncLockedNoteMerge::copiedAttachmentID(d.payload.id, note.id) +
                             std::string(LockedNotePayload::storedNameSuffix);
    if (note.isLocked && !d.payload.isLocked)
      return filename == d.payload.id + std::string(LockedNotePayload::storedNameSuffix);
    return filename == d.payload.filename;
  });
  if (match == downloads.end())
    throw SyncProtocolError::invalidPayload("no download for an attachment's file");
  const DownloadedAttachment& d = *match;
  // A locked copy's files, and an open one written into a note locked here, are sealed.
  const bool lockedCopy = note.isLocked && (freshIdentifiers || !d.payload.isLocked);
  if (!lockedCopy) {
    reader_.openAttachmentBlob(d.payload, d.cipher, destination);
    return;
  }
  if (!notesKey) throw NotePrivacyError(NotePrivacyError::Kind::accessRevoked);
  if (d.payload.isLocked) {
    fs::path source = destination;
    source += ".source-" + newUUIDText();
    try {
      reader_.openAttachmentBlob(d.payload, d.cipher, source);
      ChunkedCipher::reencrypt(source, destination, *notesKey, d.payload.filename, filename);
    } catch (...) {
      std::error_code ignored;
      fs::remove(source, ignored);
      throw;
    }
    std::error_code ignored;
    fs::remove(source, ignored);
    return;
  }
  SyncWire::validateIdentifier(reader_.accountID());
  SyncWire::validateIdentifier(d.payload.id);
  const std::string context =
      SyncWire::associatedData(reader_.accountID(), SyncEntityType::attachment, d.payload.id);
  try {
    if (d.payload.fileBytes < 0) throw CryptoError(CryptoError::Kind::tampered);
    ChunkedCipher::VerifiedReader reader(d.cipher, reader_.vaultKey(), context);
    Sha256 digest;
    std::uint64_t count = 0;
    bool finished = false;
    ChunkedCipher::encrypt(destination, *notesKey, filename, [&] {
      return ChunkedCipher::verifyPlaintextDigest(reader, digest, count,
                                                  static_cast<std::uint64_t>(d.payload.fileBytes),
                                                  d.payload.fileHash, finished);
    });
  } catch (const CryptoError& error) {
    if (error.kind() == CryptoError::Kind::tampered)
      throw SyncProtocolError::invalidPayload("the attachment is not the one described");
    throw;
  }
}

}  // namespace kivo
