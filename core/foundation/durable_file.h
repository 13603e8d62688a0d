#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// A failed file system call: the operation, the path and the system's reason.
class FileError : public Error {
 public:
  FileError(std::string operation, const std::filesystem::path& path, int code);
  const std::string& operation() const noexcept { return operation_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  int code() const noexcept { return code_; }

 private:
  std::string operation_;
  std::filesystem::path path_;
  int code_;
};

// Writes `bytes` to `target` so that after a crash the file holds either its old or its new
// content: a temporary file in the same folder, fsync, rename over the target, fsync the folder.
void writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                      mode_t mode = 0644);

// fsync of a folder, so that renames and creations inside it survive a crash.
void fsyncDirectory(const std::filesystem::path& folder);

// Renames only when `to` does not exist (renameat2 RENAME_NOREPLACE). Returns false when `to`
// exists; throws FileError for any other failure.
bool renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// The same rename in the C form handed to the launch: 0 on success, otherwise -1 with errno set
// (EEXIST when `to` exists).
int exclusiveRename(const std::string& from, const std::string& to) noexcept;

// Whole file as bytes; nullopt when it does not exist; FileError for other failures.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

// Whether an identifier from a row or from outside can become one file or folder name:
// not empty, not "." or "..", no "/" and no NUL.
bool isSafeFileName(std::string_view name) noexcept;

}  // namespace kivo
