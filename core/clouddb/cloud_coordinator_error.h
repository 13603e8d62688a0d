#pragma once

#include "foundation/error.h"

namespace kivo {

// Why an operation of iCloud sync refused to go on. No payloads; errors compare by case.
class CloudCoordinatorError : public Error {
 public:
  enum class Kind {
    libraryCopyNeverSyncs,
    boundToPrivateServer,
    ownedElsewhere,
    recoveryChoiceRequired,
    backupNotVerified,
    notRunning,
    accountNotCurrent,
    keyBundleCacheMissing,
    // The shared folder still holds records of the copy after its deletion.
    copyNotDeleted
  };

  explicit CloudCoordinatorError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const CloudCoordinatorError& a, const CloudCoordinatorError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace kivo
