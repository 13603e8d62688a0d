#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace kivo {

class FolderHandle;

// The exclusive advisory lock (flock) on a staged batch's lock file. The lock belongs to the
// open descriptor, so it excludes other processes and other opens in this process alike.
class BatchLock final {
 public:
  // Waits between attempts; tests pass one that does not sleep.
  using Pause = std::function<void(std::chrono::milliseconds)>;
  static void sleepPause(std::chrono::milliseconds duration);

  // Opens (creating when missing) and locks `path`, trying `attempts` times 10 ms apart.
  // Returns nullptr when the lock stays held elsewhere; throws FileError when the lock file
  // cannot be opened or is not a regular file.
  static std::shared_ptr<BatchLock> acquire(const std::filesystem::path& path, int attempts,
                                            const Pause& pause = sleepPause);
  // The same for the lock file `name` in a folder held open: a link swapped in for the folder
  // after it was opened is not followed.
  static std::shared_ptr<BatchLock> acquire(const FolderHandle& folder, std::string_view name,
                                            int attempts, const Pause& pause = sleepPause);

  explicit BatchLock(int fd) noexcept : fd_(fd) {}
  ~BatchLock() { release(); }
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;

  // Closes the descriptor once, which drops the lock; later calls do nothing.
  void release() noexcept;
  bool isHeld() const;

 private:
  static std::shared_ptr<BatchLock> lockOpened(int fd, const std::filesystem::path& path,
                                               int attempts, const Pause& pause);

  mutable std::mutex mutex_;
  int fd_;
};

}  // namespace kivo
