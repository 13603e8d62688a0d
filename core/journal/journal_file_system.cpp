#include "journal/journal_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"
#include "foundation/interactive_writes.h"

namespace kivo {
namespace fs = std::filesystem;
namespace {

// Every call opens the file's folder without following a link and names the file relative to
// it: a link swapped in for the journal folder or one of its files between calls is never
// followed.
class LiveJournalFileSystem final : public JournalFileSystem {
 public:
  void createDirectories(const fs::path& folder) override {
    // The journal folder is a folder of the library, never a link to one elsewhere.
    FolderHandle::create(folder);
  }

  std::optional<JournalFileHandle> createExclusive(
      const fs::path& path, const std::optional<JournalFileAttributes>& attributes,
      bool readable) override {
    const FolderHandle folder = FolderHandle::open(path.parent_path());
    auto fd = folder.createExclusive(leafOf(path), readable ? O_RDWR : O_WRONLY,
                                     attributes ? attributes->permissions : 0666);
    if (!fd) return std::nullopt;
    if (attributes && ::fchmod(fd->get(), attributes->permissions) != 0)
      throw FileError("create", path, errno);
    return JournalFileHandle{fd->release(), path};
  }

  JournalFileHandle open(const fs::path& path, bool writable) override {
    auto folder = FolderHandle::openIfExists(path.parent_path());
    int fd = folder ? folder->openRegularFile(leafOf(path), writable) : -1;
    if (fd < 0) throw FileError("open", path, ENOENT);
    return JournalFileHandle{fd, path};
  }

  void close(const JournalFileHandle& file) override {
    // Linux releases the descriptor even when close reports an error: never retry it.
    if (::close(file.fd) != 0 && errno != EINTR) throw FileError("close", file.path, errno);
  }

  std::uint64_t seekToEnd(const JournalFileHandle& file) override {
    off_t offset = ::lseek(file.fd, 0, SEEK_END);
    if (offset < 0) throw FileError("seek", file.path, errno);
    return static_cast<std::uint64_t>(offset);
  }

  std::string read(const JournalFileHandle& file, std::optional<std::size_t> limit) override {
    if (!limit) return readWholeFile(file.fd, file.path);
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    while (out.size() < *limit) {
      std::size_t want = std::min(sizeof buffer, *limit - out.size());
      ssize_t n = ::pread(file.fd, buffer, want, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError("read", file.path, errno);
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

  void write(const JournalFileHandle& file, std::string_view bytes) override {
    writeAllBytes(file.fd, bytes, file.path);
  }

  void writeAt(const JournalFileHandle& file, std::uint64_t offset,
               std::string_view bytes) override {
    auto at = static_cast<off_t>(offset);
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(file.fd, bytes.data(), bytes.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError("write", file.path, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
  }

  void sync(const JournalFileHandle& file) override {
    // Data and the size that reaches it; no other metadata is needed to read the lines back.
    // Before, so that a long copy holds back its next step while this sync waits on the disk;
    // after, so that its quiet time counts from when the line is durable.
    InteractiveWrites::process().record();
    if (::fdatasync(file.fd) != 0) throw FileError("fsync", file.path, errno);
    InteractiveWrites::process().record();
  }

  void truncate(const JournalFileHandle& file, std::uint64_t length) override {
    if (::ftruncate(file.fd, static_cast<off_t>(length)) != 0)
      throw FileError("truncate", file.path, errno);
  }

  void rename(const fs::path& from, const fs::path& to) override {
    const FolderHandle source = FolderHandle::open(from.parent_path());
    if (from.parent_path() == to.parent_path()) {
      source.rename(leafOf(from), source, leafOf(to));
    } else {
      source.rename(leafOf(from), FolderHandle::open(to.parent_path()), leafOf(to));
    }
  }

  bool renameExclusive(const fs::path& from, const fs::path& to) override {
    const FolderHandle source = FolderHandle::open(from.parent_path());
    if (from.parent_path() == to.parent_path())
      return source.renameExclusive(leafOf(from), source, leafOf(to));
    return source.renameExclusive(leafOf(from), FolderHandle::open(to.parent_path()), leafOf(to));
  }

  void remove(const fs::path& path) override {
    if (auto folder = FolderHandle::openIfExists(path.parent_path()))
      folder->removeFile(leafOf(path));
  }

  bool exists(const fs::path& path) override {
    std::optional<FolderHandle> folder;
    try {
      folder = FolderHandle::openIfExists(path.parent_path());
    } catch (const FileError& error) {
      if (error.code() == ENOTDIR) return false;
      throw;
    }
    return folder && folder->exists(leafOf(path));
  }

  std::optional<std::string> readFile(const fs::path& path) override {
    auto folder = FolderHandle::openIfExists(path.parent_path());
    if (!folder) return std::nullopt;
    return folder->readFileIfExists(leafOf(path));
  }

  void syncDirectory(const fs::path& folder) override { FolderHandle::open(folder).sync(); }

 private:
  static std::string leafOf(const fs::path& path) { return path.filename().string(); }
};

}  // namespace

JournalFileSystem& JournalFileSystem::live() {
  static LiveJournalFileSystem files;
  return files;
}

}  // namespace kivo
