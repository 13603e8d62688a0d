#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clouddb/cloud_record.h"
#include "clouddb/cloud_sync_rows.h"
#include "db/app_database.h"
#include "foundation/timestamp.h"

namespace kivo {

// Keeps the asset files of fetched records: each is copied into a record folder of the pinned
// folder, made durable and compared with its source before it counts. Paths are relative to the
// pinned folder ("<record>/<field>-<uuid>"); every path taken from outside is refused unless it
// names a file of a record folder, so a stored row can never reach beyond the folder. A value
// with no state beyond its members.
class CloudAssetPinner {
 public:
  using SyncDirectory = std::function<void(const std::filesystem::path& folder)>;
  using AfterCopy = std::function<void(const std::filesystem::path& file)>;

  static constexpr std::string_view folderName = "CloudPinned";
  // Files nothing references are swept once they are this old.
  static constexpr std::int64_t sweepAgeSeconds = 86'400;

  // Touches nothing on disk. Without `syncDirectory` folders are flushed with flushDirectory.
  explicit CloudAssetPinner(std::filesystem::path directory, SyncDirectory syncDirectory = {},
                            AfterCopy afterCopy = {});

  const std::filesystem::path& directory() const noexcept { return directory_; }

  // One pinned copy per asset field, in field-name order. On any failure no copy of this call
  // is left. CloudIntakeError pinMismatch (record name) when a copy reads back differently.
  std::vector<CloudPinnedAsset> pin(const CloudRecord& record) const;
  // The copy's bytes when they still have the asset's size and digest; pinMismatch with the
  // path otherwise, or for a path outside the record folders; FileError when it cannot be read.
  std::string read(const CloudPinnedAsset& asset) const;
  // pinMismatch for a path outside the record folders.
  std::filesystem::path fileURL(std::string_view relativePath) const;
  // Deletes the copies and record folders left empty; paths outside are passed over.
  void removeFiles(const std::vector<std::string>& relativePaths) const noexcept;
  // Deletes copies at least `minimumAgeSeconds` old that no row references; their paths.
  std::vector<std::string> sweep(const AppDatabase& database, Timestamp now,
                                 std::int64_t minimumAgeSeconds) const;

  // Field → SHA-256 of each copy, the form raw fields keep instead of paths.
  static std::map<std::string, std::string> digests(const std::vector<CloudPinnedAsset>& assets);
  static std::vector<std::string> paths(const std::vector<CloudPinnedAsset>& assets);

  // Whether a relative path names a file directly inside one record folder.
  static bool isContainedPath(std::string_view relativePath);
  // fsync of a folder; FileError when it cannot be opened or flushed.
  static void flushDirectory(const std::filesystem::path& folder);

 private:
  std::filesystem::path directory_;
  SyncDirectory syncDirectory_;
  AfterCopy afterCopy_;
};

}  // namespace kivo
