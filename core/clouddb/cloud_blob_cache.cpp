#include "clouddb/cloud_blob_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"
#include "foundation/uuid_text.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

UniqueFd openOrThrow(const fs::path& path, int flags, const char* operation) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError(operation, path, errno);
  return UniqueFd(fd);
}

// Reads up to `size` bytes at `offset`, going on after interruptions; 0 at the end.
std::size_t readAt(int fd, char* buffer, std::size_t size, std::int64_t offset,
                   const fs::path& path) {
  for (;;) {
    ssize_t got = ::pread(fd, buffer, size, offset);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw FileError("read", path, errno);
  }
}

void writeAt(int fd, const char* bytes, std::size_t size, std::int64_t offset,
             const fs::path& path) {
  while (size > 0) {
    ssize_t put = ::pwrite(fd, bytes, size, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", path, errno);
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
    offset += put;
  }
}

// The SHA-256 and length of a whole file, read in chunks; nullopt when it cannot be read.
std::optional<std::pair<std::string, std::int64_t>> digestOfFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  Sha256 digest;
  std::vector<char> buffer(CloudBlobCache::chunkBytes);
  std::int64_t total = 0;
  try {
    for (;;) {
      std::size_t got = readAt(file.get(), buffer.data(), buffer.size(), total, path);
      if (got == 0) break;
      digest.update(std::string_view(buffer.data(), got));
      total += static_cast<std::int64_t>(got);
    }
  } catch (const FileError&) {
    return std::nullopt;
  }
  return std::pair{hexDigest(digest.digest()), total};
}

}  // namespace

void CloudBlobCache::ensureFolders() const {
  createSyncCacheFolder(paths_.root, blobsFolder);
  createSyncCacheFolder(paths_.root, kSyncDownloadsFolder);
}

fs::path CloudBlobCache::temporaryURL(std::string_view prefix) const {
  return blobsDirectory() / (std::string(prefix) + "-" + newUUIDText());
}

fs::path CloudBlobCache::blobURL(std::string_view hash, std::int64_t partBytes) const {
  return blobsDirectory() /
         ("dl-" + std::string(hash) + "." + std::to_string(partBytes / 1'048'576) + ".asm");
}

std::int64_t CloudBlobCache::prune(Timestamp now, double maxAgeSeconds) const {
  const fs::path folder = blobsDirectory();
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) throw FileError("list", folder, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    // The cache tag marks the folder for backup programs; it is no working file.
    if (name == "." || name == ".." || name == "CACHEDIR.TAG") continue;
    names.push_back(std::move(name));
  }
  int listError = errno;
  ::closedir(listing);
  if (listError != 0) throw FileError("list", folder, listError);

  std::int64_t removed = 0;
  for (const auto& name : names) {
    const fs::path entry = folder / name;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) continue;
    auto modified = Timestamp(std::chrono::duration_cast<Timestamp::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    double age = std::chrono::duration<double>(now - modified).count();
    if (!(age > maxAgeSeconds)) continue;
    std::error_code error;
    fs::remove_all(entry, error);
    if (!error) ++removed;
  }
  return removed;
}

std::int64_t CloudBlobCache::availableBytes() const noexcept {
  struct statvfs info {};
  fs::path where = blobsDirectory();
  if (::statvfs(where.c_str(), &info) != 0 && ::statvfs(paths_.root.c_str(), &info) != 0)
    return std::numeric_limits<std::int64_t>::max();
  const auto free = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
  if (free > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(free);
}

std::optional<SyncVerifiedBlob> CloudBlobCache::cachedDownload(std::string_view hash,
                                                               const AppDatabase& database,
                                                               std::stop_token stop) const {
  auto inRange = [](std::int64_t size) { return size >= 1 && size <= maxBlobBytes; };
  auto verified = [&](const std::string& relative,
                      std::int64_t size) -> std::optional<SyncVerifiedBlob> {
    try {
      return openVerifiedBlobFile(paths_.root, relative, hash, size, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<std::pair<std::string, std::int64_t>> row;
  try {
    row = database.read([&](Connection& c) -> std::optional<std::pair<std::string, std::int64_t>> {
      auto statement = c.prepare(
          "SELECT localPath, byteSize FROM sync_blob_state WHERE hash=? AND localPath IS NOT NULL");
      statement.bindAll(std::string(hash));
      if (!statement.step() || statement.isNull(0) || statement.isNull(1)) return std::nullopt;
      return std::pair{statement.columnText(0), statement.columnInt64(1)};
    });
  } catch (const std::exception&) {
    row.reset();
  }
  if (row && inRange(row->second))
    if (auto found = verified(row->first, row->second)) return found;

  struct stat info {};
  const fs::path named = downloadsDirectory() / std::string(hash);
  if (::stat(named.c_str(), &info) == 0 && inRange(info.st_size))
    return verified(std::string(kSyncDownloadsFolder) + "/" + std::string(hash), info.st_size);
  return std::nullopt;
}

fs::path CloudBlobCache::writeDownloadedFile(const fs::path& file, std::string_view hash,
                                             std::int64_t byteCount) const {
  SyncWire::validateHash(hash);
  ensureFolders();
  const fs::path destination = downloadsDirectory() / std::string(hash);
  if (pathExistsNoFollow(destination)) {
    if (auto existing = digestOfFile(destination);
        existing && existing->first == hash && existing->second == byteCount) {
      std::error_code ignored;
      fs::remove(file, ignored);
      return destination;
    }
  }
  {
    UniqueFd handle = openOrThrow(file, O_RDWR, "open");
    if (::fsync(handle.get()) != 0) throw FileError("sync", file, errno);
    if (handle.close() != 0) throw FileError("close", file, errno);
  }
  if (::rename(file.c_str(), destination.c_str()) != 0) {
    int code = errno != 0 ? errno : EIO;
    throw std::system_error(code, std::generic_category(), "rename " + destination.string());
  }
  try {
    fsyncDirectory(downloadsDirectory());
  } catch (const std::exception&) {
    // The file is in place; a later flush of the folder makes it lasting.
  }
  return destination;
}

std::string CloudBlobCache::copySlice(const fs::path& source, std::int64_t offset,
                                      std::int64_t count, const fs::path& destination,
                                      const StopCheck& check) const {
  int made =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (made < 0) throw CloudBlobError::sourceUnavailable();
  UniqueFd out(made);
  if (offset < 0) throw CloudBlobError::sourceUnavailable();
  UniqueFd in = openOrThrow(source, O_RDONLY, "open");
  Sha256 digest;
  std::vector<char> buffer(static_cast<std::size_t>(
      std::min<std::int64_t>(chunkBytes, std::max<std::int64_t>(count, 1))));
  std::int64_t done = 0;
  while (done < count) {
    if (check) check();
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(chunkBytes, count - done));
    std::size_t got = readAt(in.get(), buffer.data(), want, offset + done, source);
    if (got == 0) throw CloudBlobError::sourceUnavailable();
    digest.update(std::string_view(buffer.data(), got));
    writeAt(out.get(), buffer.data(), got, done, destination);
    done += static_cast<std::int64_t>(got);
  }
  return hexDigest(digest.digest());
}

void CloudBlobCache::appendPart(const fs::path& part, const fs::path& assembled,
                                std::int64_t expectedBytes, std::string_view expectedSha256,
                                const StopCheck& check) const {
  UniqueFd out = openOrThrow(assembled, O_WRONLY | O_CREAT | O_NOFOLLOW, "open");
  UniqueFd in = openOrThrow(part, O_RDONLY | O_NOFOLLOW, "open");
  struct stat info {};
  if (::fstat(out.get(), &info) != 0) throw FileError("stat", assembled, errno);
  const std::int64_t start = info.st_size;
  auto cutBack = [&] { [[maybe_unused]] int ignored = ::ftruncate(out.get(), start); };
  try {
    Sha256 digest;
    std::vector<char> buffer(chunkBytes);
    std::int64_t total = 0;
    if (check) check();
    for (;;) {
      std::size_t got = readAt(in.get(), buffer.data(), buffer.size(), total, part);
      if (got == 0) break;
      digest.update(std::string_view(buffer.data(), got));
      writeAt(out.get(), buffer.data(), got, start + total, assembled);
      total += static_cast<std::int64_t>(got);
      if (check) check();
    }
    if (total != expectedBytes || hexDigest(digest.digest()) != expectedSha256)
      throw CloudBlobError::partDidNotVerify();
    // Whole verified parts are what a resumed download keeps.
    if (::fsync(out.get()) != 0) throw FileError("sync", assembled, errno);
  } catch (...) {
    cutBack();
    throw;
  }
}

}  // namespace kivo
