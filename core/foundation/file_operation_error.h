#pragma once

#include <filesystem>
#include <string>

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
  // Concerning the file or folder at `path`; a non-empty `description` replaces the sentence
  // of the kind.
  FileOperationError(Kind kind, std::filesystem::path path, std::string description = {});
  Kind kind() const noexcept { return kind_; }
  // Empty when the failure names no path.
  const std::filesystem::path& path() const noexcept { return path_; }

  friend bool operator==(const FileOperationError& a, const FileOperationError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
  std::filesystem::path path_;
};

}  // namespace kivo
