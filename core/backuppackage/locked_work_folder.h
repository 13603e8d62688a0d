#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace kivo {

class BatchLock;

// A private folder (mode 0700) named `prefix` and a new UUID, with a lock held beside it for as
// long as it exists. Making one first removes the folders of the same prefix whose lock nobody
// holds, as a killed process leaves them, so unpacked backups do not stay behind for good; a
// folder still in use by another process keeps its lock and stays.
class LockedWorkFolder final {
 public:
  // Creates `parent` when missing; throws FileError when the folder or its lock cannot be made.
  LockedWorkFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~LockedWorkFolder() { remove(); }
  LockedWorkFolder(const LockedWorkFolder&) = delete;
  LockedWorkFolder& operator=(const LockedWorkFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the folder and then its lock; what cannot be removed is left to a later run. Once
  // is enough: later calls do nothing.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  std::shared_ptr<BatchLock> lock_;
};

}  // namespace kivo
