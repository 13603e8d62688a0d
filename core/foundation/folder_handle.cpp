#include "foundation/folder_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace kivo {
namespace fs = std::filesystem;

namespace {

int renameAt(int fromFolder, const char* from, int toFolder, const char* to,
             unsigned int flags) noexcept {
  return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

}  // namespace

int FolderHandle::openFolderAt(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  // A link in the folder's place fails as "not a folder"; it is told apart as a link.
  struct stat info {};
  if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    errno = ELOOP;
  } else {
    errno = ENOTDIR;
  }
  return -1;
}

FolderHandle FolderHandle::open(const fs::path& folder) {
  UniqueFd fd(openFolderAt(AT_FDCWD, folder.c_str()));
  if (fd.get() < 0) throw FileError("open folder", folder, errno);
  return FolderHandle(std::move(fd), folder);
}

std::optional<FolderHandle> FolderHandle::openIfExists(const fs::path& folder) {
  UniqueFd fd(openFolderAt(AT_FDCWD, folder.c_str()));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError("open folder", folder, errno);
  }
  return FolderHandle(std::move(fd), folder);
}

std::optional<FolderHandle> FolderHandle::openBelowIfExists(const fs::path& base,
                                                           const fs::path& folder) {
  const fs::path relative = folder.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || *relative.begin() == "..")
    throw std::invalid_argument("not below " + base.string() + ": " + folder.string());
  std::optional<FolderHandle> at = openIfExists(base);
  for (const auto& part : relative) {
    if (!at || part == ".") continue;
    at = at->childIfExists(part.string());
  }
  return at;
}

FolderHandle FolderHandle::create(const fs::path& folder, mode_t mode) {
  if (auto existing = openIfExists(folder)) return std::move(*existing);
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) throw FileError("create folder", folder.parent_path(), ec.value());
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
    throw FileError("create folder", folder, errno);
  return open(folder);
}

FolderHandle FolderHandle::child(std::string_view name) const {
  const std::string leaf(name);
  UniqueFd fd(openFolderAt(fd_.get(), leaf.c_str()));
  if (fd.get() < 0) throw FileError("open folder", pathOf(name), errno);
  return FolderHandle(std::move(fd), pathOf(name));
}

std::optional<FolderHandle> FolderHandle::childIfExists(std::string_view name) const {
  const std::string leaf(name);
  UniqueFd fd(openFolderAt(fd_.get(), leaf.c_str()));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError("open folder", pathOf(name), errno);
  }
  return FolderHandle(std::move(fd), pathOf(name));
}

bool FolderHandle::makeFolder(std::string_view name, mode_t mode) const {
  const std::string leaf(name);
  if (::mkdirat(fd_.get(), leaf.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  throw FileError("create folder", pathOf(name), errno);
}

int FolderHandle::openRegularFile(std::string_view name, bool writable) const {
  const std::string leaf(name);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore the flag.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::openat(fd_.get(), leaf.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return -1;
    throw FileError(errno == ELOOP ? "open (symbolic link)" : "open", pathOf(name), errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileError("examine", pathOf(name), errno);
  if (!S_ISREG(info.st_mode)) throw FileError("open (not a regular file)", pathOf(name), EINVAL);
  return fd.release();
}

std::optional<UniqueFd> FolderHandle::createExclusive(std::string_view name, int flags,
                                                      mode_t mode) const {
  const std::string leaf(name);
  UniqueFd fd(
      ::openat(fd_.get(), leaf.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw FileError("create", pathOf(name), errno);
  }
  return fd;
}

std::optional<std::string> FolderHandle::readFileIfExists(std::string_view name,
                                                          std::size_t maxBytes) const {
  UniqueFd fd(openRegularFile(name, /*writable=*/false));
  if (fd.get() < 0) return std::nullopt;
  return readWholeFile(fd.get(), pathOf(name), maxBytes);
}

void FolderHandle::rename(std::string_view from, const FolderHandle& toFolder,
                          std::string_view to) const {
  const std::string source(from), target(to);
  if (renameAt(fd_.get(), source.c_str(), toFolder.fd(), target.c_str(), 0) != 0)
    throw FileError("rename", toFolder.pathOf(to), errno);
}

bool FolderHandle::renameExclusive(std::string_view from, const FolderHandle& toFolder,
                                   std::string_view to) const {
  const std::string source(from), target(to);
  if (renameAt(fd_.get(), source.c_str(), toFolder.fd(), target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  throw FileError("rename", toFolder.pathOf(to), errno);
}

bool FolderHandle::removeFile(std::string_view name) const {
  const std::string leaf(name);
  if (::unlinkat(fd_.get(), leaf.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError("remove", pathOf(name), errno);
}

bool FolderHandle::removeTree(std::string_view name) const {
  const std::string leaf(name);
  if (::unlinkat(fd_.get(), leaf.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno != EISDIR) throw FileError("remove", pathOf(name), errno);
  const FolderHandle folder = child(name);
  for (const auto& entryName : folder.names()) folder.removeTree(entryName);
  if (::unlinkat(fd_.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw FileError("remove", pathOf(name), errno);
  return true;
}

fs::path FolderHandle::pathThroughDescriptor(std::string_view name) const {
  return fs::path("/proc/self/fd") / std::to_string(fd_.get()) / std::string(name);
}

std::vector<std::string> FolderHandle::names() const {
  UniqueFd copy(::dup(fd_.get()));
  if (copy.get() < 0) throw FileError("list folder", path_, errno);
  DIR* listing = ::fdopendir(copy.get());
  if (listing == nullptr) throw FileError("list folder", path_, errno);
  copy.release();  // the listing owns it now
  // A duplicate shares the read position: start from the top whoever listed before.
  ::rewinddir(listing);
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entryName(entry->d_name);
    if (entryName != "." && entryName != "..") out.emplace_back(entryName);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) throw FileError("list folder", path_, error);
  return out;
}

bool FolderHandle::exists(std::string_view name) const {
  const std::string leaf(name);
  struct stat info {};
  if (::fstatat(fd_.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw FileError("examine", pathOf(name), errno);
}

void FolderHandle::sync() const {
  if (::fsync(fd_.get()) != 0) throw FileError("fsync", path_, errno);
}

}  // namespace kivo
