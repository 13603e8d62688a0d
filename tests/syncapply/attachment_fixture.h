#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/chunked_cipher.h"
#include "sync/sync_blob_transfer.h"
#include "syncapply/note_fixture.h"

namespace kivo::test {

// Object storage in a folder: the blobs another device uploaded, by hash.
class FolderBlobs final : public SyncBlobTransport {
 public:
  void upload(const std::vector<std::string>&, std::stop_token) override {}
  std::filesystem::path download(const std::string& hash, std::stop_token) override {
    const std::lock_guard lock(mutex_);
    ++downloads_;
    const auto found = blobs_.find(hash);
    if (found == blobs_.end()) throw SyncProtocolError::invalidPayload("no such blob");
    return found->second;
  }
  void add(const std::string& hash, const std::filesystem::path& file) {
    const std::lock_guard lock(mutex_);
    blobs_[hash] = file;
  }
  int downloads() const {
    const std::lock_guard lock(mutex_);
    return downloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> blobs_;
  int downloads_ = 0;
};

inline std::optional<std::string> fileContent(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Pulled attachments of notes in this library, their blobs in a folder the materializer
// downloads from.
class AttachmentApplyTest : public NoteApplyTest {
 protected:
  AttachmentApplyTest()
      : blobs_(std::make_shared<FolderBlobs>()),
        attachments_(db_, paths_, SyncPayloadReader(kApplyAccount, remote_.vaultKey(), blobs_),
                     nullptr, notifier_) {}

  // The pulled version of an attachment, its blob in the folder of uploads.
  SyncAttachmentPayload uploaded(const std::string& id, const std::string& noteId,
                                 const std::string& filename, const std::string& content,
                                 bool locked = false) {
    SyncMaterializer::DownloadedAttachment blob = download(id, noteId, filename, content);
    const std::filesystem::path stored = temp_.path() / "uploads" / blob.payload.blobHash;
    std::filesystem::create_directories(stored.parent_path());
    std::filesystem::rename(blob.cipher, stored);
    blobs_->add(blob.payload.blobHash, stored);
    blob.payload.isLocked = locked;
    blob.payload.createdAt = 1'700'000'000'000;
    blob.payload.updatedAt = 1'700'000'100'000;
    return blob.payload;
  }
  // As the service hands it out: the payload sealed inline, its blob listed.
  SyncEntity attachmentEntity(const SyncAttachmentPayload& p, std::int64_t revision,
                              std::int64_t sequence,
                              const std::string& mutationId = "m-remote") const {
    const std::string sealed =
        NoteCipher::seal(makeSyncJSONEncoder().encode(toJSON(p)), remote_.vaultKey(),
                         SyncWire::associatedData(kApplyAccount, SyncEntityType::attachment, p.id));
    return {SyncMutation::make(mutationId, SyncEntityType::attachment, p.id, revision - 1, false,
                               SyncWire::base64URLEncode(sealed), std::nullopt, {p.blobHash}),
            revision, sequence, 1'700'000'000'000};
  }
  // Setup that this library already synced: the change triggers stay quiet.
  template <class F>
  void synced(F&& setup) {
    exec("UPDATE sync_control SET applying=1 WHERE id=1");
    setup();
    exec("UPDATE sync_control SET applying=0 WHERE id=1");
  }
  void noteHere(const std::string& id, const std::string& text, bool locked = false) {
    // The rows its links would get are the pulled attachments' to make.
    synced([&] {
      insert(id, text);
      exec("DELETE FROM attachment WHERE noteId=?", id);
      if (locked) lock(id);
    });
  }
  // A file of the note as this library holds it, with its row.
  void localAttachment(const std::string& id, const std::string& noteId,
                       const std::string& filename, const std::string& content) {
    writeFile(paths_.attachmentsURL() / noteId / filename, content);
    synced([&] {
      exec(
          "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,ocrState) "
          "VALUES(?,?,?,?,?,?,'pending')",
          id, noteId, filename, AttachmentFiles::filenameKey(filename), at(0), at(0));
    });
  }
  void markAttachmentDirty(const std::string& id, bool tombstone = false) {
    exec(
        "INSERT OR REPLACE INTO sync_dirty(entityType,localId,generation,tombstone) "
        "VALUES('attachment',?,1,?)",
        id, tombstone);
  }
  std::optional<std::string> noteFile(const std::string& noteId, const std::string& name) const {
    return fileContent(paths_.attachmentsURL() / noteId / name);
  }
  // Whatever is left in the staging folder.
  std::vector<std::string> stagingLeftovers() const {
    std::vector<std::string> names;
    const std::filesystem::path folder = paths_.attachmentsURL() / ".staging";
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  }
  // A chunked file of the notes key, as a locked note stores an attachment.
  std::string lockedFile(const std::string& plain, const std::string& filename) {
    const std::filesystem::path file = temp_.path() / ("locked-" + filename);
    ChunkedCipher::encryptData(plain, file, *notesKey_, filename);
    const std::string bytes = *fileContent(file);
    std::filesystem::remove(file);
    return bytes;
  }

  std::shared_ptr<FolderBlobs> blobs_;
  SyncMaterializer attachments_;
};

}  // namespace kivo::test
