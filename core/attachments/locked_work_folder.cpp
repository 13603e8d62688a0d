#include "attachments/locked_work_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "attachments/batch_lock.h"
#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"
#include "foundation/uuid_text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";

fs::path lockPath(const fs::path& folder) { return folder.string() + std::string(kLockSuffix); }

// What stat says of `name` in `folder`, a link not followed; nullopt when nothing is there.
std::optional<struct stat> statOf(const FolderHandle& folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return info;
  if (errno == ENOENT) return std::nullopt;
  throw FileError("examine", folder.pathOf(name), errno);
}

bool isOwnFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

bool isOwnFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// Whether everything under `folder` (at `at` in the work folder) is this user's own regular
// file or folder that `contents` takes.
bool holdsOnly(const FolderHandle& folder, const fs::path& at,
               const LockedWorkFolder::Contents& contents) {
  for (const std::string& name : folder.names()) {
    const auto info = statOf(folder, name);
    if (!info) continue;
    const bool isFolder = isOwnFolder(*info);
    if ((!isFolder && !isOwnFile(*info)) || !contents(at / name, isFolder)) return false;
    if (isFolder && !holdsOnly(folder.child(name), at / name, contents)) return false;
  }
  return true;
}

// Removes `name` in `parent`, then its lock, under removeAbandoned's rules; an empty `contents`
// removes only a regular file.
void removeIfAbandoned(const FolderHandle& parent, const std::string& name,
                       const LockedWorkFolder::Contents& contents) {
  const std::string lockName = name + std::string(kLockSuffix);
  const auto lockInfo = statOf(parent, lockName);
  if (lockInfo && !isOwnFile(*lockInfo)) return;
  const auto info = statOf(parent, name);
  const bool folder = info && contents && isOwnFolder(*info);
  if (info && !folder && !isOwnFile(*info)) return;
  const auto lock = BatchLock::acquire(parent, lockName, 1);
  if (!lock) return;
  if (folder && !holdsOnly(parent.child(name), {}, contents)) {
    // Kept, and so is a lock it had; one made only to ask goes.
    if (!lockInfo) parent.removeFile(lockName);
    return;
  }
  if (folder)
    parent.removeTree(name);
  else if (info)
    parent.removeFile(name);
  parent.removeFile(lockName);
}

}  // namespace

void LockedWorkFolder::removeAbandoned(const fs::path& parent, std::string_view prefix,
                                       std::string_view suffix) noexcept {
  removeAbandoned(parent, [prefix, suffix](std::string_view name) {
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      return false;
    return isUUIDText(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  });
}

void LockedWorkFolder::removeAbandoned(const fs::path& parent,
                                       const std::function<bool(std::string_view name)>& isOurs,
                                       const Contents& contents) noexcept {
  try {
    // The parent may be reached through a link; what lies in it is not followed.
    std::error_code error;
    const fs::path resolved = fs::canonical(parent, error);
    if (error) return;
    const std::optional<FolderHandle> folder = FolderHandle::openIfExists(resolved);
    if (!folder) return;
    std::set<std::string> entries;
    for (std::string name : folder->names()) {
      if (name.ends_with(kLockSuffix)) name.resize(name.size() - kLockSuffix.size());
      if (isOurs(name)) entries.insert(std::move(name));
    }
    for (const std::string& name : entries) {
      try {
        removeIfAbandoned(*folder, name, contents);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

LockedWorkFolder::LockedWorkFolder(const fs::path& parent, std::string_view prefix,
                                   std::string_view suffix, Sweep sweep) {
  fs::create_directories(parent);
  if (sweep == Sweep::abandoned) removeAbandoned(parent, prefix, suffix);
  const fs::path folder = parent / (std::string(prefix) + newUUIDText() + std::string(suffix));
  lock_ = BatchLock::acquire(lockPath(folder), 1);
  if (!lock_) throw FileError("lock", lockPath(folder), EWOULDBLOCK);
  if (::mkdir(folder.c_str(), 0700) != 0) {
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

void LockedWorkFolder::leave() noexcept {
  path_.clear();
  lock_.reset();
}

}  // namespace kivo
