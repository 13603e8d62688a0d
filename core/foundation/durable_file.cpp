/*
 * Writes files so that a crash leaves old or new content, and reads them back with checks on file
 * kind and size. Both durable writers go through writeDurably, which fills a temporary file beside
 * the target, syncs it, renames it into place and syncs the folder. Reads go from openRegularFile,
 * which vets the opened descriptor, to readWholeFile, which enforces the limit. UniqueFd owns the
 * descriptors opened here, and most failures surface as FileError carrying errno.
 */
#include "foundation/durable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace kivo {
namespace fs = std::filesystem;

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(12, 'x');
  // sizeof counts the closing NUL, so 37 - 1 leaves the 36 usable characters.
  for (auto& c : s) c = kAlphabet[generator() % (sizeof kAlphabet - 1)];
  return s;
}

}  // namespace

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  // Cleared even when close fails: Linux has released the number by then, and a second close could
  // hit a file another thread has just opened.
  fd_ = -1;
  return result;
}

void writeAllBytes(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", path, errno);
    }
    // After a short write only the rest is retried: 10 bytes with 4 written leaves 6 for the next
    // round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

FileError::FileError(std::string operation, const fs::path& path, int code)
    : Error(operation + " failed for \xE2\x80\x9C" + path.string() +
            "\xE2\x80\x9D: " + std::strerror(code)),
      operation_(std::move(operation)),
      path_(path),
      code_(code) {}

void fsyncDirectory(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError("open folder", folder, errno);
  // EINVAL is tolerated because some file systems do not support fsync on a folder.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) throw FileError("fsync folder", folder, errno);
}

void writeFileDurably(const fs::path& target, std::string_view bytes, mode_t mode) {
  writeFileDurably(
      target, [&](int fd, const fs::path& temporary) { writeAllBytes(fd, bytes, temporary); },
      mode);
}

namespace {

bool writeDurably(const fs::path& target,
                  const std::function<void(int fd, const fs::path& temporary)>& write, mode_t mode,
                  bool replace) {
  // A bare name such as "a.txt" has an empty parent, so the temporary file becomes "./.a.txt.tmp-"
  // plus 12 random characters. Sharing the target's folder keeps the rename within one file
  // system.
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temporary = folder / ("." + target.filename().string() + ".tmp-" + randomSuffix());
  // O_EXCL refuses a name that already exists, so a suffix collision fails as "create" instead of
  // overwriting another file.
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) throw FileError("create", temporary, errno);
  try {
    // The umask cuts down the mode given to open: 0644 under umask 077 would end up as 0600.
    // fchmod sets the exact bits.
    if (::fchmod(fd.get(), mode) != 0) throw FileError("chmod", temporary, errno);
    write(fd.get(), temporary);
    // Content must reach the disk before the rename, or a crash could leave the new name on
    // incomplete data.
    if (::fsync(fd.get()) != 0) throw FileError("fsync", temporary, errno);
    // Closed by hand because the destructor would discard the error, and before the rename so that
    // a failure still leaves the target alone.
    if (fd.close() != 0) throw FileError("close", temporary, errno);
    if (replace) {
      if (::rename(temporary.c_str(), target.c_str()) != 0)
        throw FileError("rename", target, errno);
    } else if (!renameExclusive(temporary, target)) {
      ::unlink(temporary.c_str());
      return false;
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Outside the try block, since the temporary name is gone by now. If this throws, the target
  // already has its new content.
  fsyncDirectory(folder);
  return true;
}

}  // namespace

void writeFileDurably(const fs::path& target,
                      const std::function<void(int fd, const fs::path& temporary)>& write,
                      mode_t mode) {
  writeDurably(target, write, mode, true);
}

bool writeNewFileDurably(const fs::path& target,
                         const std::function<void(int fd, const fs::path& temporary)>& write,
                         mode_t mode) {
  return writeDurably(target, write, mode, false);
}

namespace {

int renameWithFlags(const std::string& from, const std::string& to, unsigned flags) noexcept {
  return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0
                                                                                            : -1;
}

}  // namespace

int exclusiveRename(const std::string& from, const std::string& to) noexcept {
  return renameWithFlags(from, to, RENAME_NOREPLACE);
}

int exchangeRename(const std::string& first, const std::string& second) noexcept {
  return renameWithFlags(first, second, RENAME_EXCHANGE);
}

bool renameExclusive(const fs::path& from, const fs::path& to) {
  if (exclusiveRename(from.native(), to.native()) == 0) return true;
  // Relies on errno from the rename just above, so no other call may come between them.
  if (errno == EEXIST) return false;
  throw FileError("rename", from, errno);
}

int openRegularFile(const fs::path& path, bool writable) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore the flag.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    // Destroying the empty UniqueFd makes no system call, so the caller still finds ENOENT in
    // errno.
    if (errno == ENOENT) return -1;
    throw FileError(errno == ELOOP ? "open (symbolic link)" : "open", path, errno);
  }
  struct stat info {};
  // Examines the open descriptor, not the path, so the answer holds for this very file even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) throw FileError("examine", path, errno);
  if (!S_ISREG(info.st_mode)) throw FileError("open (not a regular file)", path, EINVAL);
  return fd.release();
}

std::string readWholeFile(int fd, const fs::path& path, std::size_t maxBytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw FileError("examine", path, errno);
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) throw FileError("read", path, EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so the descriptor's file position neither matters nor changes.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", path, errno);
    }
    if (n == 0) break;
    // The file may grow after fstat, so the limit is checked again per chunk: with a limit of 100,
    // 90 bytes held and 20 more read throws EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) throw FileError("read", path, EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::optional<std::string> readFileIfExists(const fs::path& path, std::size_t maxBytes) {
  UniqueFd fd(openRegularFile(path, /*writable=*/false));
  if (fd.get() < 0) return std::nullopt;
  return readWholeFile(fd.get(), path, maxBytes);
}

bool pathExistsNoFollow(const fs::path& path) noexcept {
  struct stat st {};
  // Any lstat failure gives false, including a parent folder that may not be searched.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectoryFollowingLinks(const fs::path& path) noexcept {
  std::error_code ec;
  // The error_code overload reports failure as false; the throwing one would end the process from
  // a noexcept function.
  return fs::is_directory(path, ec);
}

bool isSafeFileName(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short in C calls. Dots inside a name are fine: "a..b" passes, "a/b"
  // does not.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace kivo
