/*
 * Gives a process a scratch folder guarded by a lock file next to it. The constructor first sweeps
 * out abandoned folders of the same prefix, then locks a new name and only then creates the
 * folder. Removal, also run by the destructor, goes the other way: folder, lock file, held lock.
 */
#include "backuppackage/locked_work_folder.h"

#include <errno.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <system_error>

#include "attachments/batch_lock.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";

fs::path lockPath(const fs::path& folder) { return folder.string() + std::string(kLockSuffix); }

// Removes the folders named `prefix` and a UUID whose lock nobody holds. What cannot be examined
// or removed stays.
void removeAbandonedFolders(const fs::path& parent, std::string_view prefix) noexcept {
  try {
    std::set<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      // "x" and "x.lock" both yield "x", so a lock file left without its folder is swept too, and
      // the set keeps one entry for the pair.
      if (name.ends_with(kLockSuffix)) name.resize(name.size() - kLockSuffix.size());
      if (name.starts_with(prefix) && isUUIDText(std::string_view(name).substr(prefix.size())))
        folders.insert(parent / name);
    }
    for (const fs::path& folder : folders) {
      try {
        const auto lock = BatchLock::acquire(lockPath(folder), 1);
        if (!lock) continue;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        if (!ignored) fs::remove(lockPath(folder), ignored);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace

LockedWorkFolder::LockedWorkFolder(const fs::path& parent, std::string_view prefix) {
  fs::create_directories(parent);
  removeAbandonedFolders(parent, prefix);
  const fs::path folder = parent / (std::string(prefix) + newUUIDText());
  // Locked before the folder exists; otherwise another process's sweep could find the folder with
  // a free lock and delete it.
  lock_ = BatchLock::acquire(lockPath(folder), 1);
  if (!lock_) throw FileError("lock", lockPath(folder), EWOULDBLOCK);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Saved first, as the removal below may overwrite errno.
    const int code = errno;
    std::error_code ignored;
    fs::remove(lockPath(folder), ignored);
    throw FileError("create", folder, code);
  }
  path_ = folder;
}

void LockedWorkFolder::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  if (!ignored) fs::remove(lockPath(path_), ignored);
  path_.clear();
  lock_.reset();
}

}  // namespace kivo
