#include "keyring/keyring_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kivo {

namespace {

void ensurePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) throw FileError("create folder", folder.parent_path(), ec.value());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw FileError("create folder", folder, errno);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throw FileError("inspect folder", folder, errno);
  if (!S_ISDIR(info.st_mode)) throw FileError("use folder", folder, ENOTDIR);
  if (info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
    throw FileError("use folder", folder, EACCES);
}

}  // namespace

UniqueFd lockKeyringFile(const std::filesystem::path& folder, const std::string& fileName) {
  ensurePrivateFolder(folder);
  const std::filesystem::path file = folder / fileName;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw FileError("open lock", file, errno);
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw FileError("lock", file, errno);
  return fd;
}

}  // namespace kivo
