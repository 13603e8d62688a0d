#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// Only one process syncs a library with iCloud at a time: an exclusive flock on a file in the
// library folder, held while sync runs. The lock belongs to the open file description, so the
// system drops it when the holder dies, crash or not.
class CloudSyncOwnerLock {
 public:
  static constexpr std::string_view fileName = "CloudSyncOwner.lock";

  class Failure : public Error {
   public:
    enum class Kind {
      // The lock file could not be opened, or locking failed for another reason than a holder.
      cannotOpen,
      // Another open file description, in this process or another, holds the lock.
      ownedElsewhere
    };
    static Failure cannotOpen(int code);
    static Failure ownedElsewhere();
    Kind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }
    friend bool operator==(const Failure& a, const Failure& b) noexcept {
      return a.kind_ == b.kind_ && a.code_ == b.code_;
    }

   private:
    Failure(Kind kind, int code, std::string message)
        : Error(std::move(message)), kind_(kind), code_(code) {}
    Kind kind_;
    int code_;
  };

  // Creates `directory` when missing (std::filesystem::filesystem_error as it comes), opens or
  // creates the lock file in it (mode 0600, never through a symbolic link) and takes the lock
  // without waiting. Failure otherwise; nothing stays open.
  static std::unique_ptr<CloudSyncOwnerLock> acquire(const std::filesystem::path& directory);

  // Gives the lock up; a second call does nothing. The file stays.
  void release() noexcept;
  bool isHeld() const;
  ~CloudSyncOwnerLock() { release(); }

  CloudSyncOwnerLock(const CloudSyncOwnerLock&) = delete;
  CloudSyncOwnerLock& operator=(const CloudSyncOwnerLock&) = delete;

 private:
  explicit CloudSyncOwnerLock(int descriptor) : descriptor_(descriptor) {}
  mutable std::mutex mutex_;
  int descriptor_;
};

}  // namespace kivo
