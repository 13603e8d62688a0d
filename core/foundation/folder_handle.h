#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/durable_file.h"

namespace kivo {

// An open folder, and the calls that name a file inside it by its name alone. The folder is
// opened without following a symbolic link at its last component, and every create, open,
// rename and removal through it is relative to its descriptor: a link swapped in for the folder
// after it was opened, or for a file at use, is never followed. Names are single components
// (the caller validates them); errors are FileError naming the full path.
class FolderHandle {
 public:
  // FileError ELOOP when `folder` is a link, ENOTDIR when it is no folder, ENOENT when missing.
  static FolderHandle open(const std::filesystem::path& folder);
  // nullopt when nothing is there (or a folder on the way is missing).
  static std::optional<FolderHandle> openIfExists(const std::filesystem::path& folder);
  // `folder` reached from `base` one component at a time, none of them followed as a link;
  // nullopt when a folder on the way is missing. `folder` must lie below (or be) `base`:
  // std::invalid_argument otherwise.
  static std::optional<FolderHandle> openBelowIfExists(const std::filesystem::path& base,
                                                       const std::filesystem::path& folder);
  // Creates `folder` with `mode` when it is missing (its parents as usual), then opens it.
  static FolderHandle create(const std::filesystem::path& folder, mode_t mode = 0700);

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path pathOf(std::string_view name) const { return path_ / std::string(name); }
  // A path to `name` that resolves from this descriptor ("/proc/self/fd/N/name"), for code
  // that can only take a path: a link swapped in for the folder or any folder above it is not
  // followed. Valid while the handle lives.
  std::filesystem::path pathThroughDescriptor(std::string_view name) const;
  // The names in the folder, "." and ".." left out.
  std::vector<std::string> names() const;

  // A folder inside this one, opened as open() would.
  FolderHandle child(std::string_view name) const;
  std::optional<FolderHandle> childIfExists(std::string_view name) const;
  // mkdirat; false when something of that name is there already.
  bool makeFolder(std::string_view name, mode_t mode = 0700) const;

  // A regular file only, as openRegularFile: -1 with errno ENOENT when nothing is there.
  int openRegularFile(std::string_view name, bool writable) const;
  // O_CREAT | O_EXCL | O_NOFOLLOW with `flags` (O_RDWR or O_WRONLY); nullopt when the name is
  // taken.
  std::optional<UniqueFd> createExclusive(std::string_view name, int flags, mode_t mode) const;
  // The whole regular file; nullopt when missing.
  std::optional<std::string> readFileIfExists(std::string_view name,
                                              std::size_t maxBytes = kMaxWholeFileBytes) const;
  // Atomic replacement of `to` in `toFolder`.
  void rename(std::string_view from, const FolderHandle& toFolder, std::string_view to) const;
  // false when `to` exists (RENAME_NOREPLACE).
  bool renameExclusive(std::string_view from, const FolderHandle& toFolder,
                       std::string_view to) const;
  // A file (not a folder); false when nothing was there.
  bool removeFile(std::string_view name) const;
  // A file, or a folder with everything in it, each removed relative to its own folder; a link
  // is removed, never followed. false when nothing was there.
  bool removeTree(std::string_view name) const;
  // Whether anything is there, without following a link.
  bool exists(std::string_view name) const;
  void sync() const;

 private:
  FolderHandle(UniqueFd fd, std::filesystem::path path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}
  static int openFolderAt(int at, const char* name);

  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace kivo
