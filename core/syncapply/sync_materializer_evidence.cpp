// Whether a local attachment with a pending change and the server's version really differ: the
// proof that a refused push left the file alone, the comparison of a locked and an unlocked
// form of one file, and the local version rebuilt as a download for a conflict note.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "crypto/chunked_cipher.h"
#include "crypto/digest.h"
#include "crypto/note_cipher.h"
#include "db/note.h"
#include "foundation/durable_file.h"
#include "foundation/file_operation_error.h"
#include "foundation/folder_handle.h"
#include "foundation/log.h"
#include "foundation/timestamp.h"
#include "foundation/uuid_text.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_blob_files.h"
#include "sync/sync_queue_error.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceBytes = 65'536;
constexpr std::string_view kPrivacyComparePrefix = "privacy-compare-";

SyncEntity decodeEntityBytes(std::string_view bytes) {
  return SyncEntity::fromJSON(parseSyncJSON(bytes));
}

bool listsBlob(const SyncMutation& mutation, const std::string& hash) {
  return std::find(mutation.blobRefs.begin(), mutation.blobRefs.end(), hash) !=
         mutation.blobRefs.end();
}

std::optional<UniqueFd> openLocalFile(const AppPaths& paths, const std::string& noteId,
                                      const std::string& filename) {
  try {
    return openAttachmentFile(paths, noteId, filename);
  } catch (const SyncQueueError&) {
    return std::nullopt;
  }
}

}  // namespace

std::pair<std::string, std::uint64_t> sha256OfOpenFile(int fd, std::stop_token stop) {
  Sha256 digest;
  std::uint64_t count = 0;
  std::string piece(kPieceBytes, '\0');
  for (;;) {
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(count));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", "attachment", errno);
    }
    if (got == 0) break;
    throwIfCancelled(stop);
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
    count += static_cast<std::uint64_t>(got);
  }
  return {hexDigest(digest.digest()), count};
}

std::optional<std::string> fileFingerprintIfRegular(int fd) noexcept {
  struct stat s {};
  if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) return std::nullopt;
  return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino) + ":" +
         std::to_string(s.st_size) + ":" + std::to_string(s.st_mtim.tv_sec) + ":" +
         std::to_string(s.st_mtim.tv_nsec) + ":" + std::to_string(s.st_ctim.tv_sec) + ":" +
         std::to_string(s.st_ctim.tv_nsec);
}

std::string SyncMaterializer::canonicalAttachmentPayloadJSON(std::string_view json,
                                                             bool identityOnly) {
  nlohmann::json object = nlohmann::json::parse(json);
  if (!object.is_object()) throw SyncProtocolError::invalidPayload("a payload that is no object");
  object.erase("blobHash");
  object.erase("cipherBytes");
  // Which revision a version was sealed on says nothing about its file.
  object.erase(SyncSealedRevision::key);
  if (identityOnly)
    for (const char* key : {"ocrText", "updatedAt", "uti", "width", "height"}) object.erase(key);
  return object.dump();  // an object's keys come out sorted
}

std::optional<std::int64_t> SyncMaterializer::proveAttachmentAncestor(
    const std::string& attachmentId, const Bytes& previousShadow,
    const std::string& rejectedMutationId, Connection& c, std::stop_token stop) const {
  auto row = c.prepare(
      "SELECT a.*,n.isLocked,d.generation,o.wireMutation,c.fingerprint,s.serverRevision\n"
      "FROM attachment a JOIN note n ON n.id=a.noteId\n"
      "JOIN sync_dirty d ON d.entityType='attachment' AND d.localId=a.id AND d.tombstone=0\n"
      "JOIN sync_outbox o ON o.entityType=d.entityType AND o.localId=d.localId AND "
      "o.generation=d.generation\n"
      "JOIN sync_attachment_cache c ON c.attachmentId=a.id AND c.generation=d.generation\n"
      "JOIN sync_entity_state s ON s.entityType=d.entityType AND s.localId=a.id AND "
      "s.entityId=a.id\n"
      "WHERE a.id=? AND o.mutationId=? AND a.deletedAt IS NULL");
  row.bindAll(attachmentId, rejectedMutationId);
  if (!row.step()) return std::nullopt;
  const std::string noteId = row.column<std::string>("noteId");
  const std::string filename = row.column<std::string>("filename");
  const bool noteLocked = row.column<bool>("isLocked");
  const std::int64_t generation = row.column<std::int64_t>("generation");
  const Bytes wireMutation = row.column<Bytes>("wireMutation");
  const std::string fingerprint = row.column<std::string>("fingerprint");
  const std::int64_t serverRevision = row.column<std::int64_t>("serverRevision");
  SyncAttachmentPayload local;
  local.id = attachmentId;
  local.noteId = noteId;
  local.filename = filename;
  local.isLocked = noteLocked;
  local.uti = row.column<std::optional<std::string>>("uti");
  local.width = row.column<std::optional<std::int64_t>>("width");
  local.height = row.column<std::optional<std::int64_t>>("height");
  local.ocrText = row.column<std::optional<std::string>>("ocrText");
  local.createdAt = millisecondsSinceEpoch(row.column<Timestamp>("createdAt"));
  local.updatedAt = millisecondsSinceEpoch(row.column<Timestamp>("updatedAt"));

  const SyncEntity shadow = decodeEntityBytes(std::string_view(
      reinterpret_cast<const char*>(previousShadow.data()), previousShadow.size()));
  const SyncMutation pushed = SyncMutation::fromJSON(parseSyncJSON(
      std::string_view(reinterpret_cast<const char*>(wireMutation.data()), wireMutation.size())));
  if (pushed.mutationId != rejectedMutationId || pushed.entityType != SyncEntityType::attachment ||
      pushed.entityId != attachmentId || shadow.mutation.entityType != SyncEntityType::attachment ||
      shadow.mutation.entityId != attachmentId || shadow.revision != pushed.parentRevision ||
      serverRevision != shadow.revision)
    return std::nullopt;
  if (!c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false))
    return std::nullopt;

  // The payload JSON a mutation carries inline, or nothing for one sent by reference.
  const auto openInline = [&](const SyncMutation& mutation) -> std::optional<std::string> {
    SyncMutation::validate(mutation);
    if (mutation.tombstone || !mutation.ciphertext) return std::nullopt;
    const std::string sealed = SyncWire::base64URLDecode(*mutation.ciphertext);
    SyncWire::validateIdentifier(reader_.accountID());
    SyncWire::validateIdentifier(attachmentId);
    return NoteCipher::open(
        sealed, reader_.vaultKey(),
        SyncWire::associatedData(reader_.accountID(), SyncEntityType::attachment, attachmentId));
  };
  const std::optional<std::string> shadowJSON = openInline(shadow.mutation);
  if (!shadowJSON) return std::nullopt;
  const std::optional<std::string> pushedJSON = openInline(pushed);
  if (!pushedJSON) return std::nullopt;
  const auto shadowPayload = syncPayloadFromJSON<SyncAttachmentPayload>(parseSyncJSON(*shadowJSON));
  const auto pushedPayload = syncPayloadFromJSON<SyncAttachmentPayload>(parseSyncJSON(*pushedJSON));
  SyncAttachmentPayload::validate(shadowPayload);
  SyncAttachmentPayload::validate(pushedPayload);
  if (!listsBlob(pushed, pushedPayload.blobHash) ||
      !listsBlob(shadow.mutation, shadowPayload.blobHash))
    return std::nullopt;

  local.blobHash = pushedPayload.blobHash;
  local.cipherBytes = pushedPayload.cipherBytes;
  local.fileBytes = pushedPayload.fileBytes;
  local.fileHash = pushedPayload.fileHash;
  if (canonicalAttachmentPayloadJSON(*shadowJSON, true) !=
          canonicalAttachmentPayloadJSON(*pushedJSON, true) ||
      canonicalAttachmentPayloadJSON(makeSyncJSONEncoder().encode(toJSON(local)), false) !=
          canonicalAttachmentPayloadJSON(*pushedJSON, false))
    return std::nullopt;

  SyncWire::validateIdentifier(noteId);
  AttachmentFiles::validateFilename(filename);
  const std::optional<UniqueFd> file = openLocalFile(paths_, noteId, filename);
  if (!file) return std::nullopt;
  const std::optional<std::string> before = fileFingerprintIfRegular(file->get());
  if (!before || *before != fingerprint) return std::nullopt;
  const auto [digest, count] = sha256OfOpenFile(file->get(), stop);
  // The file must not have changed or been replaced while it was read.
  const std::optional<UniqueFd> again = openLocalFile(paths_, noteId, filename);
  if (!again) return std::nullopt;
  if (fileFingerprintIfRegular(file->get()) != before ||
      fileFingerprintIfRegular(again->get()) != before)
    return std::nullopt;
  if (count != static_cast<std::uint64_t>(pushedPayload.fileBytes) ||
      digest != pushedPayload.fileHash)
    return std::nullopt;
  return generation;
}

bool SyncMaterializer::samePrivateAttachmentContent(const DownloadedAttachment& downloaded,
                                                    const std::string& localNoteId,
                                                    const std::string& localFilename,
                                                    const SymmetricKey& notesKey,
                                                    std::stop_token stop) const {
  const SyncAttachmentPayload& payload = downloaded.payload;
  if (payload.isLocked) {
    // The remote file is decrypted for transport into a private folder that only this user
    // can enter, and removed whatever happens.
    const FolderHandle folder =
        FolderHandle::create(paths_.root / std::string(kPrivacyCompareFolder), 0700);
    if (::fchmod(folder.fd(), 0700) != 0) throw FileError("protect", folder.path(), errno);
    const std::string name = std::string(kPrivacyComparePrefix) + newUUIDText() + ".mch";
    struct Remove {
      const FolderHandle& folder;
      const std::string& name;
      ~Remove() {
        try {
          folder.removeFile(name);
        } catch (...) {
        }
      }
    } remove{folder, name};
    const fs::path temporary = folder.pathThroughDescriptor(name);
    reader_.openAttachmentBlob(payload, downloaded.cipher, temporary);
    throwIfCancelled(stop);
    const std::string plain = ChunkedCipher::decryptData(
        temporary, notesKey, payload.filename, static_cast<std::uint64_t>(kMaxPrivateCompareBytes));
    const std::optional<UniqueFd> local = openLocalFile(paths_, localNoteId, localFilename);
    if (!local) throw SyncQueueError::snapshotUnavailable();
    return sha256OfOpenFile(local->get(), stop).first == hexDigest(sha256(plain));
  }
  // The local file is the locked one: read through its folder's descriptor, no link followed.
  SyncWire::validateIdentifier(localNoteId);
  AttachmentFiles::validateFilename(localFilename);
  const std::optional<FolderHandle> noteFolder =
      FolderHandle::openBelowIfExists(paths_.root, paths_.attachmentsURL() / localNoteId);
  if (!noteFolder) throw SyncQueueError::snapshotUnavailable();
  const std::string plain = ChunkedCipher::decryptData(
      noteFolder->pathThroughDescriptor(localFilename), notesKey, localFilename,
      static_cast<std::uint64_t>(kMaxPrivateCompareBytes));
  throwIfCancelled(stop);
  return hexDigest(sha256(plain)) == payload.fileHash;
}

void SyncMaterializer::sweepPrivacyCompareLeftovers(const AppPaths& paths) noexcept {
  try {
    const std::optional<FolderHandle> folder = FolderHandle::openBelowIfExists(
        paths.root, paths.root / std::string(kPrivacyCompareFolder));
    if (!folder) return;
    for (const std::string& name : folder->names())
      if (name.starts_with(kPrivacyComparePrefix)) folder->removeTree(name);
  } catch (const std::exception& error) {
    Log::of("sync").error(std::string("privacy comparison leftovers not removed: ") + error.what());
  }
}

SyncMaterializer::DownloadedAttachment SyncMaterializer::recoverLocalAttachment(
    const std::string& attachmentId, const Note& note, const std::string& localFilename,
    Connection& c, std::stop_token stop) const {
  const std::optional<std::int64_t> generation = c.selectOne<std::int64_t>(
      "SELECT generation FROM sync_dirty WHERE entityType='attachment' AND localId=? AND "
      "tombstone=0",
      attachmentId);
  if (!generation) throw SyncQueueError::snapshotUnavailable();
  const std::optional<SyncLoadedPayload> cached = SyncAttachmentPreparer::cachedPayload(
      attachmentId, c, reader_.accountID(), reader_.vaultKey(), *generation);
  if (!cached) throw SyncQueueError::snapshotUnavailable();
  const auto payload = syncPayloadFromJSON<SyncAttachmentPayload>(parseSyncJSON(cached->json));
  const std::optional<UniqueFd> file = openLocalFile(paths_, note.id, localFilename);
  if (!file) throw SyncQueueError::snapshotUnavailable();
  const auto [digest, count] = sha256OfOpenFile(file->get(), stop);
  if (payload.noteId != note.id || payload.filename != localFilename ||
      payload.isLocked != note.isLocked || payload.fileHash != digest ||
      payload.fileBytes != static_cast<std::int64_t>(count))
    throw SyncQueueError::snapshotUnavailable();
  const std::optional<std::string> localPath = c.selectOne<std::string>(
      "SELECT localPath FROM sync_blob_state WHERE hash=?", payload.blobHash);
  if (!localPath) throw SyncQueueError::snapshotUnavailable();
  const SyncVerifiedBlob blob =
      openVerifiedBlobFile(paths_.root, *localPath, payload.blobHash, payload.cipherBytes, stop);
  return DownloadedAttachment{std::nullopt, payload, blob.url};
}

}  // namespace kivo
