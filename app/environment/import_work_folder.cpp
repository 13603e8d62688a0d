/*
 * Prepares the private folder for import work and clears it at launch. `ensure` throws when the
 * folder cannot be made private, while `removeLeftovers` never throws and reports a count, so
 * leftovers cannot stop a launch.
 */
#include "environment/import_work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "importing/temporary_tree.h"

namespace kivo {

namespace fs = std::filesystem;

fs::path ImportWorkFolder::ensure(const AppPaths& paths) {
  paths.createDirectories();
  const fs::path folder = path(paths);
  // Creating first and examining only on EEXIST leaves no gap between a check and the creation.
  if (::mkdir(folder.c_str(), 0700) == 0) return folder;
  if (errno != EEXIST) throw FileError("create", folder, errno);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throw FileError("examine", folder, errno);
  if (S_ISLNK(info.st_mode)) throw FileError("create", folder, ELOOP);
  if (!S_ISDIR(info.st_mode)) throw FileError("create", folder, ENOTDIR);
  if (info.st_uid != ::geteuid()) throw FileError("create", folder, EPERM);
  // The mask includes the set-id and sticky bits: 0755 and 01700 are both reset to 0700.
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    throw FileError("protect", folder, errno);
  return folder;
}

std::size_t ImportWorkFolder::removeLeftovers(const AppPaths& paths) noexcept {
  const fs::path folder = path(paths);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    Log::of("import").error("launch: the import work folder cannot be opened (errno " +
                            std::to_string(errno) + ")");
    return 1;
  }
  UniqueFd owned(fd);
  std::size_t left = 0;
  try {
    for (const std::string& name : TemporaryTree::list(fd)) {
      struct stat info {};
      if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // An item that vanished since the listing is not a leftover.
        if (errno != ENOENT) ++left;
        continue;
      }
      if (!TemporaryTree::removeItem(name, fd, info)) ++left;
    }
  } catch (...) {
    // A failed listing or removal ends the pass and counts as one item, so the result is not 0.
    ++left;
  }
  if (left > 0) {
    Log::of("import").error("launch: " + std::to_string(left) +
                            " leftover import item(s) could not be removed");
  }
  return left;
}

}  // namespace kivo
