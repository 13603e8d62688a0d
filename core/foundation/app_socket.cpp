#include "foundation/app_socket.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/app_paths.h"

namespace kivo {
namespace fs = std::filesystem;

fs::path AppSocket::socketPath(const fs::path& library) {
  return socketPath(library, AppPaths::cachesURL());
}

fs::path AppSocket::socketPath(const fs::path& library, const fs::path& caches) {
  fs::path standardized = standardizedPath(library);
  fs::path inFolder = standardized / AppSocket::kFileName;
  if (inFolder.native().size() < kMaxSocketPathBytes) return inFolder;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string& text = standardized.native();
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return caches / "com.saltfernstudio.morvelin" / "sockets" / (name + ".sock");
}

fs::path AppSocket::lockPath(const fs::path& socketPath) {
  return fs::path(socketPath.native() + ".lock");
}

SocketLock& SocketLock::operator=(SocketLock&& other) noexcept {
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

SocketLockProbe failedProbe(std::string reason) {
  SocketLockProbe probe;
  probe.kind = SocketLockProbe::Kind::failed;
  probe.reason = std::move(reason);
  return probe;
}

}  // namespace

SocketLockProbe acquireSocketLockFile(const fs::path& lockPath, const LockWait& wait) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(lockPath.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(lockPath.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // The umask may have narrowed the creation mode; the check below wants exactly 0600.
      ::fchmod(fd, 0600);
    } else if (errno == EEXIST) {
      fd = ::open(lockPath.c_str(), kFlags);
    }
  }
  if (fd < 0) return failedProbe(std::strerror(errno));
  SocketLock file(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failedProbe(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0600)
    return failedProbe(std::string(kLockFileRefusal));

  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      SocketLockProbe probe;
      probe.kind = SocketLockProbe::Kind::locked;
      probe.lock = std::move(file);
      return probe;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failedProbe(std::strerror(errno));
    if (attempt == kLockAttempts) break;
    if (wait) wait(kLockRetryDelay);
  }
  SocketLockProbe probe;
  probe.kind = SocketLockProbe::Kind::busy;
  return probe;
}

}  // namespace kivo
