#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace kivo {

class BatchLock;

// A private folder (mode 0700) named `prefix`, a new UUID and `suffix`, with a lock held beside
// it (the same name and ".lock") for as long as it exists. Making one first removes the entries
// of the same name pattern whose lock nobody holds, as a killed process leaves them, so work
// files do not stay behind for good; a folder still in use by another process keeps its lock
// and stays.
class LockedWorkFolder final {
 public:
  // Whether making one first removes what killed runs left (removeAbandoned below), or leaves
  // that to a caller whose folder needs a stricter sweep.
  enum class Sweep { abandoned, byCaller };
  // Creates `parent` when missing; throws FileError when the folder or its lock cannot be made.
  LockedWorkFolder(const std::filesystem::path& parent, std::string_view prefix,
                   std::string_view suffix = {}, Sweep sweep = Sweep::abandoned);
  ~LockedWorkFolder() { remove(); }
  LockedWorkFolder(const LockedWorkFolder&) = delete;
  LockedWorkFolder& operator=(const LockedWorkFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the folder and then its lock; what cannot be removed is left to a later run. Once
  // is enough: later calls do nothing.
  void remove() noexcept;
  // Keeps what is left of the folder and drops its lock, for removeAbandoned of a later run.
  void leave() noexcept;

  // Removes what killed runs left in `parent` under the pattern: entries whose lock nobody
  // holds. What cannot be examined or removed stays.
  static void removeAbandoned(const std::filesystem::path& parent, std::string_view prefix,
                              std::string_view suffix = {}) noexcept;
  // The same for the entries whose names `isOurs` takes (a lock's name without its ".lock").
  static void removeAbandoned(const std::filesystem::path& parent,
                              const std::function<bool(std::string_view name)>& isOurs) noexcept;

 private:
  std::filesystem::path path_;
  std::shared_ptr<BatchLock> lock_;
};

}  // namespace kivo
