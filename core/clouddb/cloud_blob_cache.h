#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "clouddb/cloud_blob_error.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/timestamp.h"
#include "sync/sync_blob_files.h"

namespace kivo {

// The files of the cloud database blob transfer under the library folder: "CloudBlobs" holds
// working files (upload slices, downloaded parts, download assemblies), "SyncDownloads" the
// finished downloads named by their hash. Both are marked as caches for backup programs. Files are
// streamed in chunks of 1 MiB, so memory stays bounded whatever a blob's size. No state, no
// lock: every operation runs on its caller's thread.
class CloudBlobCache {
 public:
  static constexpr std::string_view blobsFolder = "CloudBlobs";
  static constexpr std::int64_t chunkBytes = 1'048'576;
  static constexpr std::int64_t maxBlobBytes = 263'192'576;
  // Throws to stop a copy (Cancelled when the transfer stops).
  using StopCheck = std::function<void()>;

  explicit CloudBlobCache(AppPaths paths) : paths_(std::move(paths)) {}
  const AppPaths& paths() const noexcept { return paths_; }
  std::filesystem::path blobsDirectory() const { return paths_.root / blobsFolder; }
  std::filesystem::path downloadsDirectory() const { return paths_.root / kSyncDownloadsFolder; }

  // FileError when a folder cannot be made or is a link.
  void ensureFolders() const;
  // "<prefix>-<UUID>" in "CloudBlobs"; nothing is created.
  std::filesystem::path temporaryURL(std::string_view prefix) const;
  // "CloudBlobs/dl-<hash>.<part size in whole MiB>.asm".
  std::filesystem::path blobURL(std::string_view hash, std::int64_t partBytes) const;
  // Deletes what lies directly in "CloudBlobs" and was last modified more than `maxAgeSeconds`
  // before `now`; the count deleted. FileError when the folder cannot be listed; an entry
  // without a readable date, or that cannot be deleted, stays.
  std::int64_t prune(Timestamp now, double maxAgeSeconds) const;
  // Free bytes of the volume (statvfs); unknown counts as unlimited.
  std::int64_t availableBytes() const noexcept;
  // A verified copy of the blob already on disk: the file its sync_blob_state row names, else
  // "SyncDownloads/<hash>". Never fails but for Cancelled.
  std::optional<SyncVerifiedBlob> cachedDownload(std::string_view hash, const AppDatabase& database,
                                                 std::stop_token stop = {}) const;
  // Installs a finished file as "SyncDownloads/<hash>" (synced, renamed, folder flushed); a good
  // copy already there stays and the new file is deleted. SyncProtocolError invalidHash before
  // any file is touched; FileError.
  std::filesystem::path writeDownloadedFile(const std::filesystem::path& file,
                                            std::string_view hash, std::int64_t byteCount) const;
  // Copies `count` bytes from `offset` of `source` into a new `destination`; the lower-case
  // hexadecimal SHA-256 of what was copied. sourceUnavailable when the destination cannot be
  // made or the source ends early.
  std::string copySlice(const std::filesystem::path& source, std::int64_t offset,
                        std::int64_t count, const std::filesystem::path& destination,
                        const StopCheck& check) const;
  // Appends a part to the file being assembled, whole and verified or not at all: the file is
  // cut back to its length before on a mismatch (partDidNotVerify) and on any failure.
  void appendPart(const std::filesystem::path& part, const std::filesystem::path& assembled,
                  std::int64_t expectedBytes, std::string_view expectedSha256,
                  const StopCheck& check) const;

 private:
  AppPaths paths_;
};

}  // namespace kivo
