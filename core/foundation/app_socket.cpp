/*
 * Works out where a library's socket and lock file lie, moves single lines over a connected
 * socket, and takes or probes the lock that marks a socket as served. Deadlines are fixed points
 * on the steady clock, turned into poll time-outs by millisecondsLeft. A client calls connect,
 * then writeLine and readLine, and closes the descriptor itself. A lock taken by
 * acquireSocketLockFile on lockPath's file lasts as long as its SocketLock holds it, and isServed
 * looks for such a lock without keeping one.
 */
#include "foundation/app_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "foundation/app_paths.h"
#include "foundation/crypto_library.h"

namespace kivo {
namespace fs = std::filesystem;

fs::path AppSocket::socketPath(const fs::path& library) {
  return socketPath(library, AppPaths::cachesURL());
}

// The length test uses the path as given, while the hash uses its standardized form, so /a/./b and
// /a/b share one fallback name. The first 8 digest bytes give 16 hex digits: a byte 0x3F becomes
// "3f".
fs::path AppSocket::socketPath(const fs::path& library, const fs::path& caches) {
  fs::path inFolder = library / AppSocket::kFileName;
  if (inFolder.native().size() <= kMaxPathBytes) return inFolder;
  const fs::path standardized = standardizedPath(library);
  const std::string& text = standardized.native();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const CryptoLibrary& crypto = CryptoLibrary::get();
  crypto.EVP_Digest(text.data(), text.size(), digest, &length, crypto.EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return fallbackFolder(caches) / (name + ".sock");
}

fs::path AppSocket::fallbackFolder(const fs::path& caches) {
  return caches / "com.saltfernstudio.morvelin" / "sockets";
}

bool AppSocket::isInFallbackFolder(const fs::path& socketPath, const fs::path& caches) {
  // The trailing slash keeps a sibling such as "sockets-old" from matching.
  const std::string prefix = fallbackFolder(caches).native() + "/";
  return socketPath.native().starts_with(prefix);
}

fs::path AppSocket::lockPath(const fs::path& socketPath) {
  return fs::path(socketPath.native() + ".lock");
}

std::optional<AppSocket::Address> AppSocket::address(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return std::nullopt;
  Address address;
  address.storage.sun_family = AF_UNIX;
  std::memcpy(address.storage.sun_path, path.data(), path.size());
  // The length covers the terminating zero that the zeroed storage supplies: with sun_path at
  // offset 2, an 11-byte path gives 2 + 11 + 1 = 14.
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

int AppSocket::millisecondsLeft(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  // Rounded up: with 0.2 ms left, rounding down would hand poll 0 and report a time-out early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

namespace {

// Waits for `events` on the socket until the deadline; 1 ready, 0 timed out, -1 failed (errno).
int waitFor(int socket, short events, AppSocket::Clock::time_point deadline) {
  for (;;) {
    pollfd entry{socket, events, 0};
    // The remaining time is worked out again on each pass, so repeated signals cannot stretch the
    // wait. A hang-up or socket error also counts as ready; the caller's next socket call reports
    // it.
    int ready = ::poll(&entry, 1, AppSocket::millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
  }
}

}  // namespace

AppSocket::LineResult AppSocket::readLine(int socket, std::size_t maxBytes, Deadline deadline) {
  static constexpr std::size_t kChunk = 65536;
  std::string chunk(kChunk, '\0');
  LineResult result;
  for (;;) {
    if (deadline) {
      int ready = waitFor(socket, POLLIN, *deadline);
      if (ready == 0) return {LineStatus::timeout, {}};
      if (ready < 0) return {LineStatus::closed, {}};
    }
    ssize_t received = ::recv(socket, chunk.data(), chunk.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      // Without a deadline, this is how a receive time-out set through setTimeouts shows up.
      if (errno == EAGAIN) return {LineStatus::timeout, {}};
      return {LineStatus::closed, {}};
    }
    if (received == 0) {
      // An end of stream with nothing read is closed, whereas a lone line feed is an empty line.
      if (result.bytes.empty()) return {LineStatus::closed, {}};
      result.status = LineStatus::line;
      return result;
    }
    std::string_view piece(chunk.data(), static_cast<std::size_t>(received));
    if (auto feed = piece.find('\n'); feed != std::string_view::npos) {
      result.bytes.append(piece.substr(0, feed));
      // The line feed is not counted: with maxBytes 4, "abcd" passes and "abcde" is tooLong.
      if (result.bytes.size() > maxBytes) return {LineStatus::tooLong, {}};
      result.status = LineStatus::line;
      return result;
    }
    result.bytes.append(piece);
    // Checked after each chunk, so a peer that sends no line feed cannot grow the buffer beyond
    // maxBytes plus one chunk.
    if (result.bytes.size() > maxBytes) return {LineStatus::tooLong, {}};
  }
}

AppSocket::WriteResult AppSocket::writeLine(int socket, std::string_view bytes, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (deadline) {
      int ready = waitFor(socket, POLLOUT, *deadline);
      if (ready == 0) return {false, true, 0};
      if (ready < 0) return {false, false, errno};
    }
    // May take just part of the bytes: after 4 of 10, the next pass sends from offset 4.
    ssize_t written = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {false, false, errno};
    }
    sent += static_cast<std::size_t>(written);
  }
  return {};
}

AppSocket::ConnectResult AppSocket::connect(const std::string& path,
                                            std::chrono::milliseconds timeout) {
  using Kind = ConnectFailure::Kind;
  auto failure = [](Kind kind, int error = 0) {
    return ConnectResult{-1, ConnectFailure{kind, error}};
  };
  const auto address = AppSocket::address(path);
  if (!address) return failure(Kind::invalidPath);
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return failure(Kind::failed, errno);
  // The errno argument is evaluated before this lambda runs, so close cannot overwrite it.
  auto closed = [&](Kind kind, int error = 0) {
    ::close(socket);
    return failure(kind, error);
  };
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
    return closed(Kind::failed, errno);
  const auto deadline = Clock::now() + timeout;
  const auto* target = reinterpret_cast<const sockaddr*>(&address->storage);

  int outcome = ::connect(socket, target, address->length);
  int error = outcome == 0 ? 0 : errno;
  while (outcome != 0) {
    // A repeated connect reports this when the earlier one has completed meanwhile.
    if (error == EISCONN) break;
    if (error == ENOENT) return closed(Kind::notRunning);
    if (error == ECONNREFUSED) return closed(Kind::refused);
    if (error == EINPROGRESS || error == EALREADY) {
      if (waitFor(socket, POLLOUT, deadline) != 1) return closed(Kind::busy);
      // Poll tells that the attempt ended, not how; SO_ERROR holds its outcome, and zero means
      // connected.
      int pending = 0;
      socklen_t size = sizeof pending;
      if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        return closed(Kind::failed, errno);
      if (pending == 0) break;
      if (pending == ENOENT) return closed(Kind::notRunning);
      if (pending == ECONNREFUSED) return closed(Kind::refused);
      if (pending != EAGAIN) return closed(Kind::failed, pending);
      // Sends a full queue reported late into the same pause and retry as one reported at once.
      error = EAGAIN;
    }
    if (error == EAGAIN) {
      // The listener's queue is full: try again shortly, until the deadline.
      if (Clock::now() >= deadline) return closed(Kind::busy);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (error != EINTR) {
      return closed(Kind::failed, error);
    }
    outcome = ::connect(socket, target, address->length);
    error = outcome == 0 ? 0 : errno;
  }
  // Restores the flags read earlier, because the caller is promised a blocking socket.
  if (::fcntl(socket, F_SETFL, flags) != 0) return closed(Kind::failed, errno);
  return {socket, std::nullopt};
}

bool AppSocket::isServed(const std::string& socketPath) {
  int fd = ::open(lockPath(socketPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  // A shared lock that is granted proves there is no exclusive holder. It is dropped at once,
  // since while held it makes an exclusive try in acquireSocketLockFile fail and wait.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
    ::flock(fd, LOCK_UN);
  else
    held = errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void AppSocket::setTimeouts(int socket, std::chrono::microseconds receive,
                            std::chrono::microseconds send) {
  // Splits into whole seconds and the rest: 2,500,000 microseconds give 2 s and 500,000. Zero in
  // both fields turns the time-out off.
  auto value = [](std::chrono::microseconds duration) {
    timeval time{};
    time.tv_sec = static_cast<time_t>(duration.count() / 1'000'000);
    time.tv_usec = static_cast<suseconds_t>(duration.count() % 1'000'000);
    return time;
  };
  const timeval receiving = value(receive);
  const timeval sending = value(send);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receiving, sizeof receiving);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sending, sizeof sending);
}

std::optional<uid_t> AppSocket::peerUID(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

bool AppSocket::peerIs(int socket, uid_t expected) {
  const auto uid = peerUID(socket);
  return uid && *uid == expected;
}

SocketLock& SocketLock::operator=(SocketLock&& other) noexcept {
  // Without this test a self-move would release the lock being kept.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SocketLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

void sleepForLockRetry(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

namespace {

SocketLockProbe failedProbe(std::string reason, std::string call = {}, int error = 0) {
  SocketLockProbe probe;
  probe.kind = SocketLockProbe::Kind::failed;
  probe.reason = std::move(reason);
  probe.call = std::move(call);
  probe.error = error;
  return probe;
}

SocketLockProbe failedCall(const char* call) {
  // Saved first, as building the strings below may change errno.
  const int error = errno;
  return failedProbe(std::strerror(error), call, error);
}

}  // namespace

SocketLockProbe acquireSocketLockFile(const fs::path& lockPath, const LockWait& wait) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(lockPath.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL lets one creator win, so the fchmod touches a file made here. Losing that race gives
    // EEXIST, and the winner's file is opened instead.
    fd = ::open(lockPath.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // The umask may have narrowed the creation mode; the check below wants exactly 0600.
      ::fchmod(fd, 0600);
    } else if (errno == EEXIST) {
      fd = ::open(lockPath.c_str(), kFlags);
    }
  }
  if (fd < 0) return failedCall("open lock");
  // Owns the descriptor from here on, so the early returns below close it.
  SocketLock file(fd);

  // Examines the opened descriptor, not the path, so the file checked is the file locked. The mask
  // includes the special bits: mode 04600 is refused too.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0600)
    return failedProbe(std::string(kLockFileRefusal));

  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      SocketLockProbe probe;
      probe.kind = SocketLockProbe::Kind::locked;
      probe.lock = std::move(file);
      return probe;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failedCall("flock");
    if (attempt == kLockAttempts) break;
    // When the lock stays held, six tries have five pauses between them, 5 × 40 = 200 ms by
    // default. An empty wait retries at once.
    if (wait) wait(kLockRetryDelay);
  }
  SocketLockProbe probe;
  probe.kind = SocketLockProbe::Kind::busy;
  return probe;
}

}  // namespace kivo
