#include "foundation/file_operation_error.h"

#include <string>
#include <utility>

namespace kivo {
namespace {

std::string messageFor(FileOperationError::Kind kind) {
  switch (kind) {
    case FileOperationError::Kind::fileWriteUnknown:
      return "The file could not be saved.";
    case FileOperationError::Kind::fileWriteNoPermission:
      return "The file could not be saved because you do not have permission.";
    case FileOperationError::Kind::fileWriteFileExists:
      return "The file could not be saved because a file with the same name already exists.";
    case FileOperationError::Kind::fileReadCorruptFile:
      return "The file could not be opened because it is not in the correct format.";
  }
  return "The file could not be saved.";
}

}  // namespace

FileOperationError::FileOperationError(Kind kind) : Error(messageFor(kind)), kind_(kind) {}

FileOperationError::FileOperationError(Kind kind, std::filesystem::path path,
                                       std::string description)
    : Error(description.empty() ? messageFor(kind) : std::move(description)),
      kind_(kind),
      path_(std::move(path)) {}

}  // namespace kivo
