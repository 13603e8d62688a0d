/*
 * Provides the path-based folder helpers and the file copy that the attachment code builds on.
 * Both copy functions open the source, create a target that must not exist yet, and hand the two
 * descriptors to copyOpenFile. If that fails, they delete the partial target and pass the error
 * on, so a copy is either complete or absent as far as the deletion succeeds.
 */
#include "attachments/attachment_file_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"

namespace kivo::detail {

namespace fs = std::filesystem;

void createFolders(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is not an error for create_directories, so repeated calls are
  // fine.
  fs::create_directories(folder, ec);
  if (ec) throw FileError("create folder", folder, ec.value());
}

void removeIgnoringErrors(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Names in a folder, in listing order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const fs::path& folder) noexcept {
  try {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      names.push_back(it->path().filename().string());
    }
    // A failing increment turns the iterator into the end iterator, so the loop can stop before
    // its own check sees the error. Without this check a partial listing would pass for a complete
    // one.
    if (ec) return std::nullopt;
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// Copies the open regular file `source` into the new, open `target`: content, permissions and
// extended attributes (the quarantine mark among them). Errors name `from` and `to`.
void copyOpenFile(int source, const fs::path& from, int target, const fs::path& to) {
  struct stat info {};
  if (::fstat(source, &info) != 0) throw FileError("stat", from, errno);
  // The mask drops the file type bits. fchmod ignores the umask, so the mode is carried over
  // exactly, and a read-only mode such as 0444 does not stop writes through the descriptor that is
  // already open.
  if (::fchmod(target, info.st_mode & 07777) != 0) throw FileError("chmod", to, errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", from, errno);
    }
    if (n == 0) break;
    writeAllBytes(target, std::string_view(buffer, static_cast<std::size_t>(n)), to);
  }
  // Attributes the file system or our rights refuse (security.*, trusted.*) stay behind.
  ssize_t size = ::flistxattr(source, nullptr, 0);
  if (size > 0) {
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(source, names.data(), names.size());
    for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
      const char* name = names.data() + at;
      // The list is a run of NUL-terminated names: for "user.a" and "user.b" it is 14 bytes long,
      // and at goes from 0 to 7 to 14, where the loop ends.
      at += std::strlen(name) + 1;
      ssize_t length = ::fgetxattr(source, name, nullptr, 0);
      if (length < 0) continue;
      std::string value(static_cast<std::size_t>(length), '\0');
      // The value may have grown since its size was asked for; the read then fails and the
      // attribute is left out.
      length = ::fgetxattr(source, name, value.data(), value.size());
      if (length >= 0) ::fsetxattr(target, name, value.data(), static_cast<std::size_t>(length), 0);
    }
  }
}

}  // namespace

void copyFileKeepingAttributes(const fs::path& from, const fs::path& to) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (source.get() < 0) throw FileError("open", from, errno);
  struct stat info {};
  // The type is taken from the open descriptor, so the file checked is the one that is copied.
  if (::fstat(source.get(), &info) != 0) throw FileError("stat", from, errno);
  if (!S_ISREG(info.st_mode))
    throw FileError("copy", from, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (target.get() < 0) throw FileError("create", to, errno);
  try {
    copyOpenFile(source.get(), from, target.get(), to);
    // Closed explicitly because a write error can surface here, and the destructor could not
    // report it.
    if (target.close() != 0) throw FileError("close", to, errno);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

void copyFileKeepingAttributes(const FolderHandle& fromFolder, std::string_view fromName,
                               const FolderHandle& toFolder, std::string_view toName) {
  const fs::path from = fromFolder.pathOf(fromName);
  const fs::path to = toFolder.pathOf(toName);
  UniqueFd source(fromFolder.openRegularFile(fromName, /*writable=*/false));
  if (source.get() < 0) throw FileError("open", from, errno);
  auto created = toFolder.createExclusive(toName, O_WRONLY, 0644);
  if (!created) throw FileError("create", to, EEXIST);
  UniqueFd target = std::move(*created);
  try {
    copyOpenFile(source.get(), from, target.get(), to);
    if (target.close() != 0) throw FileError("close", to, errno);
  } catch (...) {
    // A failed cleanup is swallowed so that the caller receives the original error.
    try {
      toFolder.removeFile(toName);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace kivo::detail
