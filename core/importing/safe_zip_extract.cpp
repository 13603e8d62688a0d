#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "archive/raw_inflate.h"
#include "foundation/durable_file.h"
#include "importing/safe_zip.h"
#include "importing/temporary_tree.h"

namespace kivo {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kChunkBytes = 65'536;

// The opened destination.
struct Target {
  UniqueFd parent;
  std::string name;
  UniqueFd root;
  bool created = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Where one file entry's output goes: every chunk is checked against the entry's declared size
// and the limits before a byte of it is written.
struct Sink {
  int fd;
  const SafeZip::Entry& entry;
  const SafeZip::Limits& limits;
  const SafeZip::Progress& progress;
  std::uint64_t archiveBytes;  // written for the whole archive, this entry included
  std::uint64_t entryBytes = 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);

  void handle(const unsigned char* data, std::size_t length) {
    if (length == 0) return;
    if (entryBytes + length > entry.size) throw SafeZipError(SafeZipError::Kind::sizeMismatch);
    if (entryBytes + length > limits.maxEntryBytes)
      throw SafeZipError::entryTooLarge(limits.maxEntryBytes);
    if (archiveBytes + length > limits.maxTotalBytes)
      throw SafeZipError::totalTooLarge(limits.maxTotalBytes);
    crc = ::crc32_z(crc, data, length);
    try {
      writeAllBytes(fd, std::string_view(reinterpret_cast<const char*>(data), length), entry.path);
    } catch (const FileError& error) {
      throw SafeZipError::writeFailed(error.code());
    }
    entryBytes += length;
    archiveBytes += length;
    if (progress) progress(entryBytes);
  }
};

SafeZipError writeFailedNow() { return SafeZipError::writeFailed(errno); }

Target prepareTarget(const std::filesystem::path& destination) {
  Target target;
  auto [parentPath, name] = detail::parentAndName(destination);
  if (name.empty() || name == "." || name == "..") throw SafeZipError::writeFailed(EINVAL);
  std::filesystem::create_directories(parentPath);
  target.parent = UniqueFd(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target.parent.get() < 0) throw writeFailedNow();
  target.name = std::move(name);
  const char* leaf = target.name.c_str();
  if (::mkdirat(target.parent.get(), leaf, 0700) == 0) {
    target.created = true;
  } else if (errno != EEXIST) {
    throw writeFailedNow();
  }
  target.root = UniqueFd(::openat(target.parent.get(), leaf, kFolderFlags));
  struct stat status;
  if (target.root.get() < 0 || ::fstat(target.root.get(), &status) != 0) {
    const int code = errno;
    if (!target.created) throw SafeZipError(SafeZipError::Kind::destinationNotEmpty);
    target.root.close();
    ::unlinkat(target.parent.get(), leaf, AT_REMOVEDIR);
    throw SafeZipError::writeFailed(code);
  }
  target.device = status.st_dev;
  target.inode = status.st_ino;
  if (!target.created) {
    try {
      if (!TemporaryTree::list(target.root.get()).empty())
        throw SafeZipError(SafeZipError::Kind::destinationNotEmpty);
    } catch (const TemporaryTree::ListingFailure&) {
      throw SafeZipError(SafeZipError::Kind::destinationNotEmpty);
    }
  }
  return target;
}

void copyStored(int archive, std::uint64_t fileSize, const SafeZip::Entry& entry, Sink& sink) {
  auto buffer = std::make_unique<unsigned char[]>(kChunkBytes);
  std::uint64_t offset = entry.dataStart;
  std::uint64_t remaining = entry.compressedSize;
  while (remaining > 0) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkBytes));
    SafeZip::readExactly(archive, fileSize, offset, buffer.get(), length);
    sink.handle(buffer.get(), length);
    offset += length;
    remaining -= length;
  }
}

void inflate(int archive, std::uint64_t fileSize, const SafeZip::Entry& entry, Sink& sink) {
  std::uint64_t offset = entry.dataStart;
  const InflateEnd ending = inflateRaw(
      entry.compressedSize,
      [&](unsigned char* into, std::size_t length) {
        SafeZip::readExactly(archive, fileSize, offset, into, length);
        offset += length;
      },
      [&](std::string_view chunk) {
        sink.handle(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
      });
  switch (ending) {
    case InflateEnd::complete:
      return;
    case InflateEnd::dataAfterStream:
      throw SafeZipError::damaged("data follows the compressed stream");
    case InflateEnd::truncated:
      throw SafeZipError::damaged("the compressed data is truncated");
    case InflateEnd::damaged:
      throw SafeZipError::damaged("the compressed data is damaged");
    case InflateEnd::cannotStart:
      throw SafeZipError::damaged("the decompressor could not start");
  }
}

// Opens (creating when missing) each folder of the entry below the root, then writes its file.
void extractEntry(int archive, std::uint64_t fileSize, const Target& target,
                  const SafeZip::Entry& entry, const SafeZip::Limits& limits,
                  std::uint64_t& archiveBytes, const SafeZip::Progress& progress) {
  const std::size_t folderCount =
      entry.isDirectory ? entry.components.size() : entry.components.size() - 1;
  std::vector<UniqueFd> chain;
  chain.reserve(folderCount);
  int current = target.root.get();
  for (std::size_t i = 0; i < folderCount; ++i) {
    const char* part = entry.components[i].c_str();
    int fd = ::openat(current, part, kFolderFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current, part, 0755) != 0 && errno != EEXIST) throw writeFailedNow();
      fd = ::openat(current, part, kFolderFlags);
    }
    if (fd < 0) throw writeFailedNow();
    chain.emplace_back(fd);
    current = fd;
  }
  if (entry.isDirectory) return;

  UniqueFd file(::openat(current, entry.components.back().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) throw writeFailedNow();
  Sink sink{file.get(), entry, limits, progress, archiveBytes};
  if (entry.method == 8) {
    inflate(archive, fileSize, entry, sink);
  } else {
    copyStored(archive, fileSize, entry, sink);
  }
  if (sink.entryBytes != entry.size) throw SafeZipError(SafeZipError::Kind::sizeMismatch);
  if (static_cast<std::uint32_t>(sink.crc) != entry.crc)
    throw SafeZipError(SafeZipError::Kind::crcMismatch);
  // A failed close can mean lost data: the file is not reported as extracted.
  if (const int code = file.close(); code != 0) throw SafeZipError::writeFailed(code);
  archiveBytes = sink.archiveBytes;
}

// Empties the open folder `folder`, never following a link; stops at the first failure.
void removeContents(int folder) {
  std::vector<std::string> names;
  try {
    names = TemporaryTree::list(folder);
  } catch (const TemporaryTree::ListingFailure& failure) {
    throw SafeZipError::writeFailed(failure.code());
  }
  for (const std::string& name : names) {
    struct stat status;
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw writeFailedNow();
    if (!S_ISDIR(status.st_mode)) {
      if (::unlinkat(folder, name.c_str(), 0) != 0) throw writeFailedNow();
      continue;
    }
    UniqueFd child(::openat(folder, name.c_str(), kFolderFlags));
    if (child.get() < 0) throw writeFailedNow();
    removeContents(child.get());
    child.close();
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) throw writeFailedNow();
  }
}

// Undoes a failed extraction: the destination is emptied, and removed when this call made it
// and it is still the folder that was made.
void removeExtracted(Target& target) {
  removeContents(target.root.get());
  if (!target.created) return;
  struct stat status;
  if (::fstatat(target.parent.get(), target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    throw writeFailedNow();
  if (status.st_dev != target.device || status.st_ino != target.inode)
    throw SafeZipError::writeFailed(ESTALE);
  target.root.close();
  if (::unlinkat(target.parent.get(), target.name.c_str(), AT_REMOVEDIR) != 0)
    throw writeFailedNow();
}

}  // namespace

std::vector<std::string> SafeZip::extract(const std::filesystem::path& archive,
                                          const std::filesystem::path& destination,
                                          const Limits& limits, const Progress& progress) {
  // O_NONBLOCK so that a FIFO standing in for the archive cannot hang the open; it changes
  // nothing for the regular file we go on with.
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) throw SafeZipError(SafeZipError::Kind::cannotOpen);
  struct stat status;
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    throw SafeZipError(SafeZipError::Kind::cannotOpen);
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  const std::vector<Entry> entries = readDirectory(file.get(), fileSize, destination, limits);

  Target target = prepareTarget(destination);
  std::uint64_t archiveBytes = 0;
  try {
    for (const Entry& entry : entries)
      extractEntry(file.get(), fileSize, target, entry, limits, archiveBytes, progress);
  } catch (const SafeZipError& error) {
    try {
      removeExtracted(target);
    } catch (const SafeZipError&) {
      throw SafeZipError::cleanupFailed(error);
    }
    throw;
  } catch (...) {
    try {
      removeExtracted(target);
    } catch (const SafeZipError&) {
    }
    throw;
  }
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const Entry& entry : entries) paths.push_back(entry.path);
  return paths;
}

}  // namespace kivo
