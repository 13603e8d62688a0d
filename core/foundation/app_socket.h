#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kivo {

// Where the running application's unix socket for a library lives.
struct AppSocket {
  // A unix socket address holds fewer bytes than this.
  static constexpr std::size_t kMaxSocketPathBytes = 104;
  static constexpr std::string_view kFileName = "app.sock";

  // "app.sock" in the library folder when short enough; otherwise a per-user cache folder
  // ("com.saltfernstudio.morvelin/sockets" under `caches`) and a name hashed from the library path.
  static std::filesystem::path socketPath(const std::filesystem::path& library);
  static std::filesystem::path socketPath(const std::filesystem::path& library,
                                          const std::filesystem::path& caches);
  // The lock file beside a socket path.
  static std::filesystem::path lockPath(const std::filesystem::path& socketPath);
};

// An exclusive flock held on an app-socket lock file; released (unlock, close) when destroyed.
class SocketLock {
 public:
  SocketLock() = default;
  explicit SocketLock(int fd) : fd_(fd) {}
  SocketLock(SocketLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketLock& operator=(SocketLock&& other) noexcept;
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;
  ~SocketLock() { release(); }

  bool isHeld() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  void release() noexcept;

 private:
  int fd_ = -1;
};

struct SocketLockProbe {
  enum class Kind { locked, busy, failed };
  Kind kind = Kind::failed;
  SocketLock lock;     // held when locked
  std::string reason;  // set when failed
};

// Waits between attempts on a lock held elsewhere; tests pass one that does not sleep.
using LockWait = std::function<void(std::chrono::milliseconds)>;
void sleepForLockRetry(std::chrono::milliseconds delay);

inline constexpr std::string_view kLockFileRefusal =
    "the lock file is not a regular file of this user with mode 0600";
inline constexpr std::chrono::milliseconds kLockRetryDelay{40};
inline constexpr int kLockAttempts = 6;

// Opens (creating it 0600 if missing, never through a link) and locks an app-socket lock file.
// A file that is not a regular 0600 file of this user is refused rather than used. A lock held
// elsewhere is retried every 40 ms, six attempts in all, then reported busy.
SocketLockProbe acquireSocketLockFile(const std::filesystem::path& lockPath,
                                      const LockWait& wait = sleepForLockRetry);

}  // namespace kivo
