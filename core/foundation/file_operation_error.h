#pragma once

#include "foundation/error.h"

namespace kivo {

// The generic file-operation failures that callers tell apart by kind alone, for operations
// whose failure carries no path or reason worth showing.
class FileOperationError : public Error {
 public:
  enum class Kind {
    fileWriteUnknown,       // a write failed for no more specific reason
    fileWriteNoPermission,  // the write is not allowed
    fileWriteFileExists,    // the target is taken
    fileReadCorruptFile,    // stored data cannot be right
  };

  explicit FileOperationError(Kind kind);
  Kind kind() const noexcept { return kind_; }

  friend bool operator==(const FileOperationError& a, const FileOperationError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace kivo
