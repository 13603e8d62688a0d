#include "attachments/batch_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"

namespace kivo {

void BatchLock::sleepPause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::shared_ptr<BatchLock> BatchLock::acquire(const std::filesystem::path& path, int attempts,
                                              const Pause& pause) {
  return lockOpened(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644), path,
                    attempts, pause);
}

std::shared_ptr<BatchLock> BatchLock::acquire(const FolderHandle& folder, std::string_view name,
                                              int attempts, const Pause& pause) {
  const std::string leaf(name);
  return lockOpened(
      ::openat(folder.fd(), leaf.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644),
      folder.pathOf(name), attempts, pause);
}

std::shared_ptr<BatchLock> BatchLock::lockOpened(int fd, const std::filesystem::path& path,
                                                 int attempts, const Pause& pause) {
  if (fd < 0) throw FileError("open lock file", path, errno);
  struct stat info {};
  int statResult = ::fstat(fd, &info);
  if (statResult != 0 || !S_ISREG(info.st_mode)) {
    int code = statResult != 0 ? errno : EINVAL;
    ::close(fd);
    throw FileError("open lock file", path, code);
  }
  for (int tried = 1;; ++tried) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_shared<BatchLock>(fd);
    if (errno == EINTR) {
      --tried;
      continue;
    }
    if (errno != EWOULDBLOCK || tried >= attempts) break;
    if (pause) pause(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return nullptr;
}

void BatchLock::release() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool BatchLock::isHeld() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

}  // namespace kivo
