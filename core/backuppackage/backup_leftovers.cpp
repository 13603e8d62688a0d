#include "backuppackage/backup_leftovers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "attachments/batch_lock.h"
#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::size_t kUUIDLength = 36;

constexpr std::string_view kLockSuffix = ".lock";

fs::path lockOf(const fs::path& file) { return file.string() + std::string(kLockSuffix); }

bool isWorkFolderName(std::string_view name) {
  constexpr std::string_view prefix = ".archive-", suffix = ".tmp";
  return name.size() == prefix.size() + kUUIDLength + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && isUUIDText(name.substr(prefix.size(), kUUIDLength));
}

// What stat says of `name` in `folder`, a link not followed; nullopt when nothing is there.
std::optional<struct stat> statOf(const FolderHandle& folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return info;
  if (errno == ENOENT) return std::nullopt;
  throw FileError("examine", folder.pathOf(name), errno);
}

// A person's folders may hold anything under our names, and as root anyone's: only files of
// this user are ours to remove.
bool isOwnFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// A work folder of this user's holding nothing but the writer's own files, which go; anything
// else in it keeps the folder.
bool removeWorkFolder(const FolderHandle& parent, const std::string& name) {
  const FolderHandle work = parent.child(name);
  const std::vector<std::string> names = work.names();
  for (const std::string& inside : names) {
    const auto info = statOf(work, inside);
    if (std::find(BackupLeftovers::workFolderFiles.begin(), BackupLeftovers::workFolderFiles.end(),
                  inside) == BackupLeftovers::workFolderFiles.end() ||
        !info || !isOwnFile(*info))
      return false;
  }
  for (const std::string& inside : names) work.removeFile(inside);
  if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw FileError("remove", parent.pathOf(name), errno);
  return true;
}

// Removes `name` and then its lock when nobody holds the lock and both are this user's own.
void removeIfAbandoned(const FolderHandle& parent, const std::string& name) {
  const std::string lockName = name + std::string(kLockSuffix);
  const auto lockInfo = statOf(parent, lockName);
  if (lockInfo && !isOwnFile(*lockInfo)) return;
  const auto info = statOf(parent, name);
  const bool folder =
      info && S_ISDIR(info->st_mode) && info->st_uid == ::geteuid() && isWorkFolderName(name);
  if (info && !folder && !isOwnFile(*info)) return;
  const auto lock = BatchLock::acquire(parent, lockName, 1);
  if (!lock) return;
  if (folder && !removeWorkFolder(parent, name)) {
    if (!lockInfo) parent.removeFile(lockName);
    return;
  }
  if (info && !folder) parent.removeFile(name);
  parent.removeFile(lockName);
}

fs::path recordOf(const AppPaths& library) {
  return library.root / std::string(BackupLeftovers::recordName);
}

// One process may run several backups at once (the user's, a dated one before a sync).
std::mutex& recordMutex() {
  static std::mutex mutex;
  return mutex;
}

// The recorded folders; a record that cannot be read counts as empty.
std::vector<std::string> readRecord(const AppPaths& library) {
  std::vector<std::string> folders;
  try {
    const auto text = readFileIfExists(recordOf(library));
    if (!text) return folders;
    const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_array()) return folders;
    for (const nlohmann::json& item : value)
      if (item.is_string()) folders.push_back(item.get<std::string>());
  } catch (const std::exception&) {
  }
  return folders;
}

}  // namespace

PartialBackupFile::PartialBackupFile(const fs::path& destination) {
  const fs::path partial =
      destination.parent_path() /
      ("." + destination.filename().string() + "." + newUUIDText() + std::string(kPartialSuffix));
  lock_ = BatchLock::acquire(lockOf(partial), 1);
  if (!lock_) throw FileError("lock", lockOf(partial), EWOULDBLOCK);
  path_ = partial;
}

void PartialBackupFile::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  if (!ignored) fs::remove(lockOf(path_), ignored);
  path_.clear();
  lock_.reset();
}

bool PartialBackupFile::isPartialName(std::string_view name) noexcept {
  if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) return false;
  name.remove_suffix(kPartialSuffix.size());
  if (name.size() < kUUIDLength + 2) return false;
  return name[name.size() - kUUIDLength - 1] == '.' &&
         isUUIDText(name.substr(name.size() - kUUIDLength));
}

void BackupLeftovers::removeAbandoned(const fs::path& folder) noexcept {
  try {
    // The folder a person chose may be reached through a link; what lies in it is not followed.
    std::error_code error;
    const fs::path resolved = fs::canonical(folder, error);
    if (error) return;
    const std::optional<FolderHandle> parent = FolderHandle::openIfExists(resolved);
    if (!parent) return;
    std::set<std::string> entries;
    for (std::string name : parent->names()) {
      if (name.ends_with(kLockSuffix)) name.resize(name.size() - kLockSuffix.size());
      if (isWorkFolderName(name) || PartialBackupFile::isPartialName(name))
        entries.insert(std::move(name));
    }
    for (const std::string& name : entries) {
      try {
        removeIfAbandoned(*parent, name);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void BackupLeftovers::recordFolder(const AppPaths& library, const fs::path& folder) {
  const std::string path = fs::absolute(folder).lexically_normal().string();
  const std::lock_guard lock(recordMutex());
  std::vector<std::string> folders = readRecord(library);
  for (const std::string& recorded : folders)
    if (recorded == path) return;
  folders.push_back(path);
  writeFileDurably(recordOf(library), nlohmann::json(folders).dump(), 0600);
}

void BackupLeftovers::removeFromWrittenFolders(const AppPaths& library) noexcept {
  removeAbandoned(library.backupsURL());
  const std::lock_guard lock(recordMutex());
  for (const std::string& folder : readRecord(library)) removeAbandoned(folder);
  std::error_code error;
  fs::remove(recordOf(library), error);
  if (error) Log::of("library").error("the record of backup folders stays: " + error.message());
}

}  // namespace kivo
