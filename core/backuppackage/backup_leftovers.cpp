/*
 * Gives a backup's hidden working file a name and a lock of its own, and clears away what a killed
 * run left. The two sides meet in the names: the constructor of PartialBackupFile builds what
 * isPartialName recognises, so both must change together. recordFolder notes a folder in a JSON
 * array of paths; removeFromWrittenFolders later sweeps each one through removeAbandoned and
 * deletes the record. A mutex guards that record within one process.
 */
#include "backuppackage/backup_leftovers.h"
#include "backuppackage/restore_beside.h"

#include <errno.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "attachments/batch_lock.h"
#include "attachments/locked_work_folder.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::size_t kUUIDLength = 36;

// Appended after ".partial", so isPartialName does not take a lock file for a backup.
constexpr std::string_view kLockSuffix = ".lock";

fs::path lockOf(const fs::path& file) { return file.string() + std::string(kLockSuffix); }

bool isWorkFolderName(std::string_view name) {
  constexpr std::string_view prefix = ".archive-", suffix = ".tmp";
  // The exact length, 9 + 36 + 4 = 49, keeps prefix and suffix from overlapping and leaves just
  // the UUID between them.
  return name.size() == prefix.size() + kUUIDLength + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && isUUIDText(name.substr(prefix.size(), kUUIDLength));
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
    // Without exceptions, malformed text gives a discarded value, which is no array and so counts
    // as empty.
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
  // A file already moved away is no error, so its lock file goes too; if removal fails, the lock
  // file stays beside the leftover.
  if (!ignored) fs::remove(lockOf(path_), ignored);
  path_.clear();
  lock_.reset();
}

bool PartialBackupFile::isPartialName(std::string_view name) noexcept {
  if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) return false;
  name.remove_suffix(kPartialSuffix.size());
  // Room for both dots and the UUID: at 37 characters the leading dot would pass as the second one
  // too, and below that the index would wrap around.
  if (name.size() < kUUIDLength + 2) return false;
  return name[name.size() - kUUIDLength - 1] == '.' &&
         isUUIDText(name.substr(name.size() - kUUIDLength));
}

void BackupLeftovers::removeAbandoned(const fs::path& folder) noexcept {
  LockedWorkFolder::removeAbandoned(folder, isWorkFolderName, [](const fs::path& inside, bool sub) {
    return !sub && !inside.has_parent_path() &&
           std::find(workFolderFiles.begin(), workFolderFiles.end(), inside.string()) !=
               workFolderFiles.end();
  });
  LockedWorkFolder::removeAbandoned(folder, PartialBackupFile::isPartialName, {});
}

void BackupLeftovers::recordFolder(const AppPaths& library, const fs::path& folder) {
  // "/a/b/../c" and "/a/c" become one entry; symbolic links are not resolved.
  const std::string path = fs::absolute(folder).lexically_normal().string();
  // Held from reading to writing, or two backups could each drop the other's folder.
  const std::lock_guard lock(recordMutex());
  std::vector<std::string> folders = readRecord(library);
  for (const std::string& recorded : folders)
    if (recorded == path) return;
  folders.push_back(path);
  writeFileDurably(recordOf(library), nlohmann::json(folders).dump(), 0600);
}

void BackupLeftovers::removeFromWrittenFolders(const AppPaths& library) noexcept {
  removeAbandoned(library.backupsURL());
  // A killed or stopped replace-all's copy of the library.
  LockedWorkFolder::removeAbandoned(library.backupsURL(), detail::kBesidePrefix);
  // Held until the record is gone, so that no folder added meanwhile is deleted unswept.
  const std::lock_guard lock(recordMutex());
  for (const std::string& folder : readRecord(library)) removeAbandoned(folder);
  std::error_code error;
  fs::remove(recordOf(library), error);
  if (error) Log::of("library").error("the record of backup folders stays: " + error.message());
}

}  // namespace kivo
