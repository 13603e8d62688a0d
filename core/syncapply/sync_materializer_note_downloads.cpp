// A pulled note's attachments: which version of each to download outside any transaction, which
// downloads supply the note that is written, and the blob cache's record of them.

#include <algorithm>

#include "crypto/note_cipher.h"
#include "foundation/log.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_blob_files.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

using Downloads = SyncMaterializer::Downloads;

const Log& downloadsLog() { return Log::of("sync"); }

}  // namespace

std::optional<Downloads> SyncMaterializer::downloadNoteAttachments(
    const std::string& noteId, const std::optional<SyncNotePayload>& r,
    std::stop_token stop) const {
  Downloads downloads;
  const std::vector<std::string> ids = r ? r->attachmentIds : std::vector<std::string>{};
  for (const std::string& id : ids) {
    std::int64_t taken = 0;
    const std::vector<Bytes> wires =
        database_.read([&](Connection& c) { return attachmentWireEntities(id, c, &taken); });
    std::optional<SyncEntity> wireEntity;
    if (!wires.empty()) wireEntity = SyncEntity::fromWire(wires.front());
    std::optional<std::pair<std::optional<SyncEntity>, SyncAttachmentPayload>> candidate;
    const SyncAttachmentPayload* snapshot = nullptr;
    if (r->attachmentSnapshots)
      if (auto found = r->attachmentSnapshots->find(id); found != r->attachmentSnapshots->end())
        snapshot = &found->second;
    // The newest version that fits the note, or an older one holding the file the note names
    // (a newer one waits behind it): never the picture sent again as this device's own, nor a
    // version older than the one taken here, which the note's own copy stands for instead.
    for (std::size_t i = 0; i < wires.size() && !candidate; ++i) {
      const SyncEntity version = SyncEntity::fromWire(wires[i]);
      if (version.revision < taken) break;
      // Only an attachment's payload is used: a tombstone is a version without one.
      const SyncRemoteValue value = reader_.readTaken(version, stop);
      if (const auto* p = std::get_if<SyncAttachmentPayload>(&value.value)) {
        const std::optional<std::string> expected = r->nameOf(id);
        if (p->noteId == noteId && p->isLocked == r->isLocked &&
            (!expected || *expected == p->filename) &&
            (i == 0 || (snapshot && snapshot->fileHash == p->fileHash)))
          candidate.emplace(version, *p);
      }
    }
    if (!candidate && snapshot) candidate.emplace(std::nullopt, *snapshot);
    if (candidate) {
      const SyncAttachmentPayload& p = candidate->second;
      const fs::path downloaded = reader_.downloadAttachmentBlob(p, stop);
      const SyncVerifiedBlob kept = SyncAttachmentPreparer::cacheBlobFile(
          downloaded, paths_.root, p.blobHash, p.cipherBytes, stop);
      downloads.push_back({candidate->first, p, kept.url});
      continue;
    }
    const bool named = r->nameOf(id).has_value();
    if (named && (!wireEntity || wireEntity->mutation.tombstone)) continue;
    // Counted by the caller's pass as one waiting entity; the log names what it waits for, at
    // debug level: a wait that lasts is told once, by the engine.
    downloadsLog().debug("note " + noteId + " waits for attachment " + id);
    return std::nullopt;
  }
  return downloads;
}

bool SyncMaterializer::supplies(const SyncAttachmentPayload& attachment,
                                const SyncNotePayload& payload) {
  const auto& ids = payload.attachmentIds;
  if (std::find(ids.begin(), ids.end(), attachment.id) == ids.end()) return false;
  if (attachment.isLocked != payload.isLocked) return false;
  if (!payload.attachmentNames) return true;
  const std::optional<std::string> name = payload.nameOf(attachment.id);
  return name && *name == attachment.filename;
}

Downloads SyncMaterializer::downloadsForNote(const Downloads& downloads,
                                             const SyncNotePayload& payload) {
  Downloads out;
  for (const DownloadedAttachment& d : downloads)
    if (supplies(d.payload, payload)) out.push_back(d);
  return out;
}

bool SyncMaterializer::isDownloadReady(const std::string& attachmentId, const Downloads& downloads,
                                       const std::optional<SyncNotePayload>& remote,
                                       const SyncNotePayload& copy) {
  if (!remote) return false;
  for (const DownloadedAttachment& d : downloads) {
    if (d.payload.id != attachmentId || d.payload.isLocked != remote->isLocked) continue;
    const std::optional<std::string> name = copy.nameOf(attachmentId);
    if (!name || *name == d.payload.filename) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> SyncMaterializer::downloadNames(
    const Downloads& downloads) {
  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(downloads.size());
  for (const DownloadedAttachment& d : downloads)
    names.emplace_back(d.payload.id, d.payload.filename);
  return names;
}

bool SyncMaterializer::allDownloadsReady(const std::vector<std::string>& attachmentIds,
                                         const Downloads& downloads,
                                         const std::optional<SyncNotePayload>& remote,
                                         const SyncNotePayload& copy) {
  return std::all_of(attachmentIds.begin(), attachmentIds.end(), [&](const std::string& id) {
    return isDownloadReady(id, downloads, remote, copy);
  });
}

void SyncMaterializer::cacheAttachmentBlob(const DownloadedAttachment& download,
                                           Connection& c) const {
  SyncWire::validateIdentifier(reader_.accountID());
  SyncWire::validateIdentifier(download.payload.id);
  // Only a file of the blob cache may be recorded as where a blob lives.
  const std::string localPath = syncBlobFileURL(download.cipher.string());
  c.execute(
      "INSERT INTO sync_blob_state(hash,localPath,byteSize,uploaded) VALUES(?,?,?,1)\n"
      "ON CONFLICT(hash) DO UPDATE SET uploaded=1",
      download.payload.blobHash, localPath, download.payload.cipherBytes);
  // Sealed as the preparer seals its own, so that this device's next change of the note opens
  // it when it sends the note's attachment snapshots.
  const std::string context = SyncAttachmentPreparer::descriptorContext(SyncWire::associatedData(
      reader_.accountID(), SyncEntityType::attachment, download.payload.id));
  const std::string sealed = NoteCipher::seal(
      makeSyncJSONEncoder().encode(toJSON(download.payload)), reader_.vaultKey(), context);
  c.execute(
      "INSERT INTO sync_attachment_cache(attachmentId,generation,fingerprint,"
      "encryptedDescriptor,blobHash)\n"
      "VALUES(?,0,'',?,?) ON CONFLICT(attachmentId) DO UPDATE SET generation=0,fingerprint='',\n"
      "  encryptedDescriptor=excluded.encryptedDescriptor,blobHash=excluded.blobHash",
      download.payload.id, Bytes(sealed.begin(), sealed.end()), download.payload.blobHash);
}

}  // namespace kivo
