#include "journal/journal_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/durable_file.h"

namespace kivo {
namespace fs = std::filesystem;
namespace {

class LiveJournalFileSystem final : public JournalFileSystem {
 public:
  void createDirectories(const fs::path& folder) override {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The journal folder is a folder of the library, never a link to one elsewhere.
    if (!ec && fs::is_symlink(fs::symlink_status(folder, ec)))
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (ec) throw FileError("create folder", folder, ec.value());
  }

  std::optional<JournalFileHandle> createExclusive(
      const fs::path& path, const std::optional<JournalFileAttributes>& attributes,
      bool readable) override {
    int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, attributes ? attributes->permissions : 0666);
    if (fd < 0) {
      if (errno == EEXIST) return std::nullopt;
      throw FileError("create", path, errno);
    }
    if (attributes && ::fchmod(fd, attributes->permissions) != 0) {
      int code = errno;
      ::close(fd);
      throw FileError("create", path, code);
    }
    return JournalFileHandle{fd, path};
  }

  JournalFileHandle open(const fs::path& path, bool writable) override {
    int fd = openRegularFile(path, writable);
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
    if (::fdatasync(file.fd) != 0) throw FileError("fsync", file.path, errno);
  }

  void truncate(const JournalFileHandle& file, std::uint64_t length) override {
    if (::ftruncate(file.fd, static_cast<off_t>(length)) != 0)
      throw FileError("truncate", file.path, errno);
  }

  void rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError("rename", to, errno);
  }

  bool renameExclusive(const fs::path& from, const fs::path& to) override {
    return kivo::renameExclusive(from, to);
  }

  void remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileError("remove", path, errno);
  }

  bool exists(const fs::path& path) override {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw FileError("examine", path, errno);
  }

  std::optional<std::string> readFile(const fs::path& path) override {
    return readFileIfExists(path);
  }

  void syncDirectory(const fs::path& folder) override { fsyncDirectory(folder); }
};

}  // namespace

JournalFileSystem& JournalFileSystem::live() {
  static LiveJournalFileSystem files;
  return files;
}

}  // namespace kivo
