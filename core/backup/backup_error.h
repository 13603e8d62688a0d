#pragma once

#include <string>

#include "foundation/error.h"

namespace kivo {

// The error of every backup operation; what() is the sentence shown to people.
class BackupError : public Error {
 public:
  enum class Kind {
    pendingEdits,
    pendingFiles,
    invalidManifest,
    checksumMismatch,
    missingAttachment,
    unsupportedVersion,
    passwordsRequired,
    attachmentIdentityCollision,
    restoreFilesPending,
    inconsistentHistory,
  };

  explicit BackupError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const BackupError& a, const BackupError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace kivo
