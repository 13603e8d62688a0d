#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// An open journal file: the descriptor and the path it was opened at (for error reports).
struct JournalFileHandle {
  int fd = -1;
  std::filesystem::path path;
};

// Permissions applied to every file an edit journal creates; without them the system's
// default (0666 less the umask) applies.
struct JournalFileAttributes {
  mode_t permissions = 0600;
};

// The file calls of an edit journal, behind one interface so that tests can watch their order
// and make single calls fail. Every failure throws FileError.
class JournalFileSystem {
 public:
  virtual ~JournalFileSystem() = default;

  // The real file system; lives for the whole process.
  static JournalFileSystem& live();

  virtual void createDirectories(const std::filesystem::path& folder) = 0;
  // Creates the file empty and opens it; nullopt when a file of that name already exists.
  virtual std::optional<JournalFileHandle> createExclusive(
      const std::filesystem::path& path, const std::optional<JournalFileAttributes>& attributes,
      bool readable) = 0;
  // Opens a regular file only: a symbolic link (not followed), a folder or any other kind of
  // file fails with FileError ELOOP, EISDIR or EINVAL.
  virtual JournalFileHandle open(const std::filesystem::path& path, bool writable) = 0;
  virtual void close(const JournalFileHandle& file) = 0;
  // Moves the position to the end and returns it.
  virtual std::uint64_t seekToEnd(const JournalFileHandle& file) = 0;
  // The whole file (or its first `limit` bytes) from offset 0; a whole read fails with FileError
  // EFBIG beyond kMaxWholeFileBytes.
  virtual std::string read(const JournalFileHandle& file, std::optional<std::size_t> limit) = 0;
  // Writes all bytes at the current position.
  virtual void write(const JournalFileHandle& file, std::string_view bytes) = 0;
  // Writes all bytes at `offset`, over what is there; the position does not move.
  virtual void writeAt(const JournalFileHandle& file, std::uint64_t offset,
                       std::string_view bytes) = 0;
  virtual void sync(const JournalFileHandle& file) = 0;
  virtual void truncate(const JournalFileHandle& file, std::uint64_t length) = 0;
  // Atomic replacement of `to`.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // false when `to` exists.
  virtual bool renameExclusive(const std::filesystem::path& from,
                               const std::filesystem::path& to) = 0;
  // Removing a file that does not exist is no failure.
  virtual void remove(const std::filesystem::path& path) = 0;
  // Without following a symbolic link.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // nullopt when the file does not exist; refuses what open refuses, and files larger than
  // kMaxWholeFileBytes.
  virtual std::optional<std::string> readFile(const std::filesystem::path& path) = 0;
  virtual void syncDirectory(const std::filesystem::path& folder) = 0;
};

}  // namespace kivo
