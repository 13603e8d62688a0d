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

  // What a work folder left behind may hold for it to go: each entry under it, by its path from
  // the work folder and whether it is a folder. Every entry must also be this user's own regular
  // file or folder: a link, a device or anyone else's entry keeps the work folder.
  using Contents = std::function<bool(const std::filesystem::path& inside, bool folder)>;
  // Anything of this user's, at any depth.
  static bool anyOwnEntry(const std::filesystem::path&, bool) { return true; }

  // Removes what killed runs left in `parent` under the pattern: entries whose lock nobody
  // holds, each a regular file or a work folder holding what `contents` takes, all of it and
  // the lock this user's own (a work folder may lie in a folder of the person's, which holds
  // anything under our names, and the application may run as root). Links are never followed;
  // what cannot be examined or removed stays.
  static void removeAbandoned(const std::filesystem::path& parent, std::string_view prefix,
                              std::string_view suffix = {}) noexcept;
  // The same for the entries whose names `isOurs` takes (a lock's name without its ".lock").
  static void removeAbandoned(const std::filesystem::path& parent,
                              const std::function<bool(std::string_view name)>& isOurs,
                              const Contents& contents = anyOwnEntry) noexcept;

 private:
  std::filesystem::path path_;
  std::shared_ptr<BatchLock> lock_;
};

}  // namespace kivo
