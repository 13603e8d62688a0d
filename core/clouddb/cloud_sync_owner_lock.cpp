#include "clouddb/cloud_sync_owner_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace kivo {

CloudSyncOwnerLock::Failure CloudSyncOwnerLock::Failure::cannotOpen(int code) {
  return {Kind::cannotOpen, code,
          "The shared-folder sync lock of this library could not be taken (" +
              std::string(std::strerror(code)) + ")."};
}

CloudSyncOwnerLock::Failure CloudSyncOwnerLock::Failure::ownedElsewhere() {
  return {Kind::ownedElsewhere, 0, "Another process is already syncing this library through a shared folder."};
}

std::unique_ptr<CloudSyncOwnerLock> CloudSyncOwnerLock::acquire(
    const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  const std::filesystem::path file = directory / fileName;
  // Not through a link: a link planted in the library folder must not make us create or lock a
  // file elsewhere.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Failure::cannotOpen(errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    // EWOULDBLOCK, not the other platform's number for it.
    if (code == EWOULDBLOCK) throw Failure::ownedElsewhere();
    throw Failure::cannotOpen(code);
  }
  return std::unique_ptr<CloudSyncOwnerLock>(new CloudSyncOwnerLock(fd));
}

void CloudSyncOwnerLock::release() noexcept {
  std::lock_guard lock(mutex_);
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

bool CloudSyncOwnerLock::isHeld() const {
  std::lock_guard lock(mutex_);
  return descriptor_ >= 0;
}

}  // namespace kivo
