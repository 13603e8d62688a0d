#include "foundation/tree_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/durable_file.h"

namespace kivo {

namespace fs = std::filesystem;

void fsyncTree(const fs::path& entry) {
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) throw FileError("examine", entry, errno);
  if (S_ISLNK(info.st_mode)) return;
  if (S_ISDIR(info.st_mode)) {
    for (const fs::directory_entry& child : fs::directory_iterator(entry)) fsyncTree(child.path());
    fsyncDirectory(entry);
    return;
  }
  if (!S_ISREG(info.st_mode)) return;
  UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw FileError("open", entry, errno);
  if (::fsync(fd.get()) != 0) throw FileError("fsync", entry, errno);
}

}  // namespace kivo
