#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/app_paths.h"
#include "foundation/durable_file.h"

namespace kivo {

// The blob cache under the library folder: "SyncBlobs" holds blobs this device encrypted
// (a UUID and ".mch"), "SyncDownloads" blobs taken in from outside (named by their hash). The
// database names a cached blob by a two-component relative path, "SyncBlobs/<uuid>.mch" or
// "SyncDownloads/<hash>".
inline constexpr std::string_view kSyncBlobsFolder = "SyncBlobs";
inline constexpr std::string_view kSyncDownloadsFolder = "SyncDownloads";

// The normal form of a cached blob's relative path. An absolute path of at least three
// components keeps its last two. SyncProtocolError invalidPayload for any other shape,
// invalidHash for a "SyncDownloads" name that is no content hash.
std::string syncBlobFileURL(std::string_view relativePath);

struct SyncVerifiedBlob {
  std::filesystem::path url;  // the resolved library folder with the normal path appended
  std::string relativePath;   // the normal path
  bool operator==(const SyncVerifiedBlob&) const = default;
};

// Opens a cached blob component by component below the resolved library folder, following no
// symbolic link, and proves it is a regular file of `expectedSize` bytes with the SHA-256
// `expectedHash` that did not change while it was read. SyncQueueError snapshotUnavailable when
// a folder or the file cannot be opened; SyncProtocolError invalidPayload for a wrong kind of
// file, size or hash, a file changed while read, or a "SyncDownloads" name other than the
// hash; Cancelled between pieces.
SyncVerifiedBlob openVerifiedBlobFile(const std::filesystem::path& root,
                                      std::string_view relativePath, std::string_view expectedHash,
                                      std::int64_t expectedSize, std::stop_token stop = {});

// The same walk without hashing: whether a regular file of `expectedSize` bytes is there.
bool blobFileIsPresent(std::string_view relativePath, const std::filesystem::path& root,
                       std::string_view expectedHash, std::int64_t expectedSize) noexcept;

// An attachment's own file, opened read only below "Attachments" and the note's folder without
// following a link at any of the three steps. invalidIdentifier for the note id,
// invalidFilename for the name, SyncQueueError snapshotUnavailable when it is not a regular
// file there.
UniqueFd openAttachmentFile(const AppPaths& paths, std::string_view noteId,
                            std::string_view filename);

// "Attachments" held open, so that the files of many attachments open without walking the
// library's path for each; the same steps as openAttachmentFile, without its errors.
class AttachmentFolder {
 public:
  explicit AttachmentFolder(const AppPaths& paths);
  // The attachment's regular file, or an invalid handle when its names are not valid or it is
  // not a regular file there.
  UniqueFd open(std::string_view noteId, std::string_view filename) const;

 private:
  UniqueFd folder_;
};

// What tells whether the file of an attachment set aside may have changed: the status of the
// file and of its note's folder (a file put back changes the folder), or of "Attachments"
// while the note's folder is not there. Never follows a link. Each folder's status is taken
// once per instance, so that one pass over thousands of attachments asks for each folder once.
class AttachmentFileStamps {
 public:
  explicit AttachmentFileStamps(const AppPaths& paths) : paths_(paths) {}

  std::string of(std::string_view noteId, std::string_view filename);
  // Whether `of` would still give `stamp`. A note's folder that was missing when `stamp` was
  // taken is known to be missing still while "Attachments" is unchanged, without a status call
  // for each attachment.
  bool unchanged(std::string_view noteId, std::string_view filename, std::string_view stamp);
  // The stamp of every attachment whose note's folder is not there: those still holding it
  // are known unchanged together, by one comparison in a query.
  std::string missingFolderStamp();

 private:
  const std::string& attachmentsStatus();

  const AppPaths& paths_;
  std::optional<std::string> attachments_;
  std::unordered_map<std::string, std::string> folders_;
};

// Creates one of the cache folders (with missing parents) and marks it as a cache for backup
// programs with a CACHEDIR.TAG; returns its path. FileError when it cannot be made or is a link.
std::filesystem::path createSyncCacheFolder(const std::filesystem::path& root,
                                            std::string_view name);

}  // namespace kivo
