#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// A failed file system call: the operation, the path and the system's reason.
class FileError : public Error {
 public:
  FileError(std::string operation, const std::filesystem::path& path, int code);
  const std::string& operation() const noexcept { return operation_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  int code() const noexcept { return code_; }

 private:
  std::string operation_;
  std::filesystem::path path_;
  int code_;
};

// Owns a file descriptor and closes it when it goes away.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, so that the caller sees the error of close; 0 when nothing was open.
  int close() noexcept;

 private:
  int fd_;
};

// Writes every byte, going on after short writes and interruptions; FileError names `path`.
void writeAllBytes(int fd, std::string_view bytes, const std::filesystem::path& path);

// Writes `bytes` to `target` so that after a crash the file holds either its old or its new
// content: a temporary file in the same folder, fsync, rename over the target, fsync the folder.
void writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                      mode_t mode = 0644);
// The same for content written in pieces: `write` fills the open temporary file (named by the
// second argument in errors). When it throws, the temporary file is removed and the target is
// left as it was.
void writeFileDurably(
    const std::filesystem::path& target,
    const std::function<void(int fd, const std::filesystem::path& temporary)>& write,
    mode_t mode = 0644);

// The same, but only where `target` does not exist yet (renameat2 RENAME_NOREPLACE): false, the
// target left as it was, when it does.
bool writeNewFileDurably(
    const std::filesystem::path& target,
    const std::function<void(int fd, const std::filesystem::path& temporary)>& write,
    mode_t mode = 0644);

// fsync of a folder, so that renames and creations inside it survive a crash.
void fsyncDirectory(const std::filesystem::path& folder);

// Renames only when `to` does not exist (renameat2 RENAME_NOREPLACE). Returns false when `to`
// exists; throws FileError for any other failure.
bool renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// The same rename in the C form handed to the launch: 0 on success, otherwise -1 with errno set
// (EEXIST when `to` exists).
int exclusiveRename(const std::string& from, const std::string& to) noexcept;

// Swaps two existing names in one step (renameat2 RENAME_EXCHANGE): 0 on success, otherwise -1
// with errno set (ENOENT when either is missing).
int exchangeRename(const std::string& first, const std::string& second) noexcept;

// Whether anything is at `path`, a dangling link included.
bool pathExistsNoFollow(const std::filesystem::path& path) noexcept;
// Whether `path` is a folder or a link to one; false on any error.
bool isDirectoryFollowingLinks(const std::filesystem::path& path) noexcept;

// The most any whole-file read takes into memory (64 MiB).
inline constexpr std::size_t kMaxWholeFileBytes = 67'108'864;

// Opens `path` for reading (or, with `writable`, for reading and writing) without following a
// symbolic link at its last component, and only when it is a regular file; never blocks on a
// FIFO. -1 with errno ENOENT when nothing is there; FileError for a link (ELOOP), any other kind
// of file (EINVAL) and every other failure.
int openRegularFile(const std::filesystem::path& path, bool writable);

// Reads the whole of an open file from offset 0; FileError (EFBIG) when it holds more than
// `maxBytes`.
std::string readWholeFile(int fd, const std::filesystem::path& path,
                          std::size_t maxBytes = kMaxWholeFileBytes);

// Whole file as bytes; nullopt when it does not exist; FileError for other failures, a symbolic
// link, a file that is not regular, or one larger than `maxBytes`.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path,
                                            std::size_t maxBytes = kMaxWholeFileBytes);

// Whether an identifier from a row or from outside can become one file or folder name:
// not empty, not "." or "..", no "/" and no NUL.
bool isSafeFileName(std::string_view name) noexcept;

}  // namespace kivo
