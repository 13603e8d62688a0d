#include "clouddb/cloud_asset_pinner.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "clouddb/cloud_sync_store.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"
#include "sync/sync_blob_files.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::string lowerUUID() {
  std::string text = newUUIDText();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The file's whole bytes; a missing file is a FileError like any other.
std::string readAll(const fs::path& path) {
  std::optional<std::string> bytes = readFileIfExists(path);
  if (!bytes) throw FileError("read", path, ENOENT);
  return std::move(*bytes);
}

bool isComponent(std::string_view part) {
  return isSafeFileName(part) && part.find('\\') == std::string_view::npos;
}

}  // namespace

CloudAssetPinner::CloudAssetPinner(fs::path directory, SyncDirectory syncDirectory,
                                   AfterCopy afterCopy)
    : directory_(std::move(directory)),
      syncDirectory_(syncDirectory ? std::move(syncDirectory) : SyncDirectory(flushDirectory)),
      afterCopy_(std::move(afterCopy)) {}

std::map<std::string, std::string> CloudAssetPinner::digests(
    const std::vector<CloudPinnedAsset>& assets) {
  std::map<std::string, std::string> digests;
  for (const CloudPinnedAsset& asset : assets) digests.emplace(asset.field, asset.sha256);
  return digests;
}

std::vector<std::string> CloudAssetPinner::paths(const std::vector<CloudPinnedAsset>& assets) {
  std::vector<std::string> paths;
  for (const CloudPinnedAsset& asset : assets) paths.push_back(asset.path);
  return paths;
}

bool CloudAssetPinner::isContainedPath(std::string_view relativePath) {
  const std::size_t slash = relativePath.find('/');
  if (slash == std::string_view::npos) return false;
  return isComponent(relativePath.substr(0, slash)) && isComponent(relativePath.substr(slash + 1));
}

fs::path CloudAssetPinner::fileURL(std::string_view relativePath) const {
  if (!isContainedPath(relativePath))
    throw CloudIntakeError::pinMismatch(std::string(relativePath));
  return directory_ / fs::path(std::string(relativePath));
}

std::vector<CloudPinnedAsset> CloudAssetPinner::pin(const CloudRecord& record) const {
  const bool existed = fs::exists(directory_);
  // Other backup programs skip it too; the library's own backups never hold it.
  if (!existed) createSyncCacheFolder(directory_.parent_path(), directory_.filename().string());
  std::vector<std::string> written;
  std::vector<CloudPinnedAsset> pinned;
  try {
    const std::string folder = CloudSyncStore::sanitizeFileComponent(record.name);
    for (const auto& [field, value] : record.fields) {
      const fs::path* source = value.asAsset();
      if (!source) continue;
      const std::string relative =
          folder + "/" + CloudSyncStore::sanitizeFileComponent(field) + "-" + lowerUUID();
      const fs::path destination = fileURL(relative);
      fs::create_directories(destination.parent_path());
      const std::string bytes = readAll(*source);
      written.push_back(relative);
      // Temporary name, fsync, rename, fsync of the record folder.
      writeFileDurably(destination, bytes, 0600);
      if (afterCopy_) afterCopy_(destination);
      for (fs::path at = destination.parent_path();; at = at.parent_path()) {
        syncDirectory_(at);
        if (at.lexically_normal() == directory_.lexically_normal() || at == at.parent_path()) break;
      }
      const std::string copy = readAll(destination);
      const std::string digest = sha256Hex(bytes);
      if (copy.size() != bytes.size() || sha256Hex(copy) != digest)
        throw CloudIntakeError::pinMismatch(record.name);
      pinned.push_back({field, relative, static_cast<std::int64_t>(bytes.size()), digest});
    }
    if (!existed && !pinned.empty()) syncDirectory_(directory_.parent_path());
  } catch (...) {
    removeFiles(written);
    throw;
  }
  return pinned;
}

std::string CloudAssetPinner::read(const CloudPinnedAsset& asset) const {
  const std::string bytes = readAll(fileURL(asset.path));
  if (static_cast<std::int64_t>(bytes.size()) != asset.size || sha256Hex(bytes) != asset.sha256)
    throw CloudIntakeError::pinMismatch(asset.path);
  return bytes;
}

void CloudAssetPinner::removeFiles(const std::vector<std::string>& relativePaths) const noexcept {
  for (const std::string& relative : relativePaths) {
    if (!isContainedPath(relative)) continue;
    const fs::path file = directory_ / relative;
    std::error_code ignored;
    fs::remove(file, ignored);
    const fs::path folder = file.parent_path();
    if (fs::is_empty(folder, ignored) && !ignored) fs::remove(folder, ignored);
  }
}

std::vector<std::string> CloudAssetPinner::sweep(const AppDatabase& database, Timestamp now,
                                                 std::int64_t minimumAgeSeconds) const {
  std::vector<std::string> candidates;
  std::error_code error;
  fs::directory_iterator top(directory_, error);
  if (error) return {};
  // Only the copies inside record folders: the folder's own marker file is no copy.
  for (const fs::directory_entry& folder : top) {
    if (!folder.is_directory(error) || folder.is_symlink(error)) continue;
    std::error_code inner;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path(), inner)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const std::string relative =
          folder.path().filename().string() + "/" + entry.path().filename().string();
      if (!isContainedPath(relative)) continue;
      struct stat status {};
      if (::lstat(entry.path().c_str(), &status) != 0) continue;
      const Timestamp written = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec) +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::nanoseconds(status.st_mtim.tv_nsec));
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
      if (age >= minimumAgeSeconds) candidates.push_back(relative);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> removed;
  for (const std::string& relative : candidates) {
    const bool referenced =
        database.read([&](Connection& c) { return CloudSyncStore::isPathReferenced(c, relative); });
    if (referenced) continue;
    removeFiles({relative});
    removed.push_back(relative);
  }
  return removed;
}

void CloudAssetPinner::flushDirectory(const fs::path& folder) { fsyncDirectory(folder); }

}  // namespace kivo
