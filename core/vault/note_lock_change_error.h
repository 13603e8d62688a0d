#pragma once

#include "foundation/error.h"

namespace kivo {

// The error of a request to lock or unlock one note. Only the case matters to callers; what()
// is a short description for logs and tests.
class NoteLockChangeError : public Error {
 public:
  enum class Kind { notFound, alreadyLocked, notLocked, inTrash, unsavedText };

  explicit NoteLockChangeError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const NoteLockChangeError& a, const NoteLockChangeError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace kivo
