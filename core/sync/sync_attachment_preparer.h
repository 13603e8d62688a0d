#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "sync/sync_blob_files.h"
#include "sync/sync_payloads.h"

namespace kivo {

// Encrypts changed attachments into "SyncBlobs" ahead of the outbox and records each blob and
// its sealed descriptor for the attachment's dirty generation and the file's fingerprint, so
// that an unchanged attachment is never encrypted twice. Encryption runs outside any
// transaction; the write that records it checks again that neither the rows nor the file
// changed meanwhile (snapshotUnavailable otherwise, and the new blob is removed). One
// operation at a time per preparer.
class SyncAttachmentPreparer {
 public:
  // Runs just before each database write (tests pause or change things there).
  using PreWriteStep = std::function<void()>;
  // Proves a cached blob is intact; openVerifiedBlobFile by default.
  using BlobVerifier = std::function<SyncVerifiedBlob(
      const std::filesystem::path& root, std::string_view relativePath,
      std::string_view expectedHash, std::int64_t expectedSize)>;

  // Appended to an attachment's entity associated data for its sealed descriptor. Descriptors
  // are stored and synced under it: never change it.
  static constexpr std::string_view descriptorSuffix = ":descriptor.1";
  // The largest attachment file a blob is made of: 251 MiB less 100,000 bytes, so that its
  // blob stays within SyncWire::maxBlobBytes.
  static constexpr std::int64_t maxFileBytes = 263'092'575;

  // invalidIdentifier for an account id that is no sync identifier.
  SyncAttachmentPreparer(AppDatabase database, AppPaths paths, std::string accountID,
                         SymmetricKey vaultKey);

  // Prepares the next dirty attachments after the last one tried, at most `batchSize` (clamped
  // to 1...1,000), wrapping to the start once; returns how many are now prepared. An attachment
  // whose file cannot be read, or that can never be sent as it stands (too large, or refused by
  // the payload's rules), stays dirty and is set aside for its generation, with what its file
  // looked like: neither this nor the outbox tries it again until its row changes or
  // reconsiderSetAside finds its file changed. One busy for a moment (a lock change, a staging
  // batch, a file changing while it is read) is skipped and tried again by the next call.
  // notEnabled, file, database errors and Cancelled stop.
  int prepareAll(int batchSize, std::stop_token stop = {});
  // Gives the set-aside attachments whose file may have changed since back to prepareAll (a
  // status call on each file and its folder, no read); returns how many.
  int reconsiderSetAside(std::stop_token stop = {});
  // False when there was nothing to prepare (no row, no dirty row, or a tombstone).
  bool prepareAttachment(const std::string& attachmentID, const PreWriteStep& preWrite = {},
                         const BlobVerifier& verifier = {}, std::stop_token stop = {});
  // As prepareAttachment, except that one its note's open text let go and whose file is gone
  // is removed as prepareAll removes it, its deletion to go out: true once prepared or removed.
  bool prepareOrRemoveGone(const std::string& attachmentID, std::stop_token stop = {});

  // The prepared payload JSON of `generation` with its blob hash, read inside the caller's
  // transaction; nullopt when the attachment row is gone. snapshotUnavailable when that
  // generation is not prepared, its descriptor does not open, or it names another attachment
  // or blob.
  static std::optional<SyncLoadedPayload> cachedPayload(const std::string& attachmentID,
                                                        Connection& c, std::string_view accountID,
                                                        const SymmetricKey& vaultKey,
                                                        std::int64_t generation);
  // The descriptor's JSON and its validated payload; a descriptor that does not open, decode
  // or validate is snapshotUnavailable.
  static std::pair<std::string, SyncAttachmentPayload> openDescriptor(
      std::string_view descriptor, const SymmetricKey& vaultKey, std::string_view associatedData);
  static std::string descriptorContext(std::string_view associatedData);

  // Takes a file from outside (a finished download) into "SyncDownloads" under its hash, then
  // verifies what is there: invalidHash for a malformed hash, invalidPayload when the folder is
  // a link or the copy does not match; a damaged file already there fails and stays.
  static SyncVerifiedBlob cacheBlobFile(const std::filesystem::path& source,
                                        const std::filesystem::path& root,
                                        std::string_view expectedHash, std::int64_t expectedSize,
                                        std::stop_token stop = {});

  // Whether an attachment can ever be sent as it stands: its ids and file name pass the
  // payload's rules and its file (of `fileBytes`) is not too large. The preparer skips the
  // others; the outbox counts them as unavailable.
  static bool canBePrepared(std::string_view attachmentID, std::string_view noteID,
                            std::string_view filename, bool isLocked,
                            std::int64_t fileBytes) noexcept;

 private:
  // A locked note kept here over its deletion elsewhere, sealed with its pictures, sends nothing
  // while it stays as it was; once it changes here, the pictures of it the service removed go
  // out again with it, or the others would wait for them for good.
  void resendRemovedOfLockedNotes() const;
  struct Snapshot {
    std::string id;
    std::string noteId;
    std::string filename;
    std::int64_t generation = 0;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    bool isLocked = false;
    std::optional<std::string> uti;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> ocrText;
    bool letGo = false;  // its note's text no longer links it
    bool operator==(const Snapshot&) const = default;
  };
  struct CachedBlob {
    std::string localPath;
    std::string blobHash;
    std::int64_t byteSize = 0;
    std::string encryptedDescriptor;
  };

  std::optional<Snapshot> loadSnapshot(const std::string& attachmentID, Connection& c) const;
  std::optional<CachedBlob> reusableCachedBlob(const Snapshot& snapshot,
                                               const std::string& fingerprint, Connection& c) const;
  // The re-checks of the recording write: the same snapshot, the same open file, and the same
  // file under the attachment's name.
  void checkUnchanged(const Snapshot& snapshot, int fd, const std::string& fingerprint,
                      Connection& c) const;
  // What an attachment that cannot be sent as it stands is set aside with.
  struct SetAside {
    std::optional<std::int64_t> generation;  // once the snapshot is read
    std::string stamp;
    bool unreadable = false;  // the file did not open as a regular file
    // Its note's text unlinked it and its file is gone: nothing is left of it to send but its
    // deletion.
    bool gone = false;
  };
  // `setAside`, when given, is filled once the snapshot is read.
  bool prepareLocked(const std::string& attachmentID, const PreWriteStep& preWrite,
                     const BlobVerifier& verifier, std::stop_token stop,
                     SetAside* setAside = nullptr);
  static void setAsideIn(Connection& c, const std::string& attachmentID, const SetAside& aside);
  // Removes the row of an attachment found gone, as the sweep would: its deletion goes out.
  static void removeGone(Connection& c, const std::string& attachmentID, const SetAside& aside);

  AppDatabase database_;
  AppPaths paths_;
  std::string accountID_;
  SymmetricKey vaultKey_;
  std::optional<std::string> scanAfter_;
  std::mutex mutex_;
};

}  // namespace kivo
