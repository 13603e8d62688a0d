#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The running application's unix socket for a library: where it lives, its address, and the
// socket operations both ends share. One connection carries one request line and one reply line.
struct AppSocket {
  AppSocket() = delete;

  // Longest socket path both ends accept, in UTF-8 bytes. Linux's address has room for more,
  // but the rule is shared with the other platform's 104-byte path field.
  static constexpr std::size_t kMaxPathBytes = 103;
  // Longest request line the application reads, and reply line the client reads.
  static constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
  static constexpr std::string_view kFileName = "app.sock";

  // "app.sock" in the library folder (as given, not standardized) when that path fits an
  // address; otherwise a name hashed from the standardized library path in the fallback folder.
  static std::filesystem::path socketPath(const std::filesystem::path& library);
  static std::filesystem::path socketPath(const std::filesystem::path& library,
                                          const std::filesystem::path& caches);
  // "com.saltfernstudio.morvelin/sockets" under the user's caches folder.
  static std::filesystem::path fallbackFolder(const std::filesystem::path& caches);
  static bool isInFallbackFolder(const std::filesystem::path& socketPath,
                                 const std::filesystem::path& caches);
  // The lock file beside a socket path.
  static std::filesystem::path lockPath(const std::filesystem::path& socketPath);

  struct Address {
    sockaddr_un storage{};
    socklen_t length = 0;
  };
  // Nothing for an empty path or one longer than kMaxPathBytes.
  static std::optional<Address> address(std::string_view path);

  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  // Whole milliseconds until the deadline (a started millisecond counts), 0 once it has passed,
  // capped at INT32_MAX; what poll takes.
  static int millisecondsLeft(Clock::time_point deadline);

  enum class LineStatus { line, tooLong, timeout, closed };
  struct LineResult {
    LineStatus status = LineStatus::closed;
    std::string bytes;  // the line without its line feed, when status is line
  };
  // Reads up to the first line feed (later bytes are dropped); a peer that closes after some
  // bytes without a line feed has sent them as the line. More than maxBytes is tooLong.
  static LineResult readLine(int socket, std::size_t maxBytes, Deadline deadline);

  struct WriteResult {
    bool ok = true;
    bool timedOut = false;
    int error = 0;  // errno of a failed wait or send
  };
  // Writes every byte (the caller ends them with a line feed); never raises SIGPIPE.
  static WriteResult writeLine(int socket, std::string_view bytes, Deadline deadline);

  struct ConnectFailure {
    enum class Kind { failed, notRunning, refused, busy, invalidPath };
    Kind kind = Kind::failed;
    int error = 0;  // for failed
    bool operator==(const ConnectFailure&) const = default;
  };
  struct ConnectResult {
    int socket = -1;  // connected and blocking, owned by the caller, when no failure
    std::optional<ConnectFailure> failure;
  };
  // Connects without blocking past the time-out; a full accept queue is retried every 10 ms.
  static ConnectResult connect(const std::string& path, std::chrono::milliseconds timeout);
  // Whether some process holds the socket's lock file.
  static bool isServed(const std::string& socketPath);
  static void setTimeouts(int socket, std::chrono::microseconds receive,
                          std::chrono::microseconds send);
  // The effective user id of the process at the other end, when the system can tell.
  static std::optional<uid_t> peerUID(int socket);
  static bool peerIs(int socket, uid_t expected);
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
  // The call that failed ("open lock" or "flock") and its errno; no call when the file was
  // refused (kLockFileRefusal).
  std::string call;
  int error = 0;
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
