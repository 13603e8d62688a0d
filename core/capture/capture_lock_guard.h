#pragma once

#include <functional>
#include <string>

namespace kivo {

// Stands for one running capture of a note. Before the note gets locked, the capture's lock
// handling runs so that no plain data of the capture stays beside the locked note; an error of
// that handling stops the lock. The guard is registered for its note while it lives.
class CaptureLockGuard {
 public:
  // Runs before the note is locked; throwing refuses the lock.
  using LockHandling = std::function<void()>;

  CaptureLockGuard(std::string noteId, LockHandling handleLock);
  ~CaptureLockGuard();
  CaptureLockGuard(const CaptureLockGuard&) = delete;
  CaptureLockGuard& operator=(const CaptureLockGuard&) = delete;

  const std::string& noteId() const noexcept { return noteId_; }

  // Runs the lock handling of every guard registered for the note that has not yet succeeded,
  // in registration order, without the registry locked; the first error stops the run and is
  // thrown. Nothing to do when none is registered.
  static void noteWillLock(const std::string& noteId);

 private:
  std::string noteId_;
};

}  // namespace kivo
