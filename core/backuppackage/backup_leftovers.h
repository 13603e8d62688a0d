#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "foundation/app_paths.h"

namespace kivo {

class BatchLock;

// The hidden file a backup the user saves is written to and published from: "." + the
// destination's name + "." + a new UUID + ".partial", beside the destination, with its lock
// ("<partial>.lock") held for as long as this object lives, so that another backup into the same
// folder leaves it alone. Going, it removes the file (unless it was published) and then its lock.
class PartialBackupFile final {
 public:
  // Throws FileError when the lock cannot be made.
  explicit PartialBackupFile(const std::filesystem::path& destination);
  ~PartialBackupFile() { remove(); }
  PartialBackupFile(const PartialBackupFile&) = delete;
  PartialBackupFile& operator=(const PartialBackupFile&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Once is enough: later calls do nothing.
  void remove() noexcept;

  // "." + a name + "." + a UUID + ".partial".
  static bool isPartialName(std::string_view name) noexcept;

 private:
  std::filesystem::path path_;
  std::shared_ptr<BatchLock> lock_;
};

// What backups leave in the folders they write to when they are killed: partial files and the
// writer's ".archive-<UUID>.tmp" work folders. Each is removed once no process holds its lock, by
// the next backup into the same folder and by the next launch, which finds the folder in the
// library's record of the folders its backups wrote to (a file in the library folder). These are
// folders of the person's, which may hold anything under these names: a leftover goes only when
// it is a regular file of the user running the application, or a work folder of theirs holding
// nothing but the writer's own files, and its lock is theirs too; links are never followed.
struct BackupLeftovers {
  static constexpr std::string_view recordName = ".backup-folders.json";
  // All that the writer puts in its work folder.
  static constexpr std::array<std::string_view, 2> workFolderFiles{"archive.zip", "held.zip"};

  // Removes the partial files and work folders in `folder` whose lock nobody holds.
  static void removeAbandoned(const std::filesystem::path& folder) noexcept;
  // Adds `folder` to the library's record, durably, before a backup writes there. Throws the
  // file system's error.
  static void recordFolder(const AppPaths& library, const std::filesystem::path& folder);
  // At launch: removeAbandoned in "Backups" and in every recorded folder, then the record goes.
  static void removeFromWrittenFolders(const AppPaths& library) noexcept;
};

}  // namespace kivo
