#include "importing/temporary_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/durable_file.h"
#include "foundation/utf8.h"

namespace kivo {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

TemporaryTree::ListingFailure::ListingFailure(std::int32_t code)
    : Error("the folder could not be listed (errno " + std::to_string(code) + ")"), code_(code) {}

std::vector<std::string> TemporaryTree::list(int folderFd) {
  const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw ListingFailure(errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int code = errno;
    ::close(copy);
    throw ListingFailure(code);
  }
  // The copy shares the caller's position: start from the first entry every time.
  ::rewinddir(stream);
  std::vector<std::string> names;
  int code = 0;
  try {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        code = errno;
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.push_back(detail::repairedUtf8(name));
    }
  } catch (...) {
    ::closedir(stream);
    throw;
  }
  ::closedir(stream);
  if (code != 0) throw ListingFailure(code);
  return names;
}

bool TemporaryTree::removeItem(const std::string& name, int parentFd,
                               const struct stat& status) noexcept {
  if (!S_ISDIR(status.st_mode)) return ::unlinkat(parentFd, name.c_str(), 0) == 0;
  if ((status.st_mode & S_IRWXU) != S_IRWXU) {
    // Without all three owner bits the folder can be neither listed nor emptied.
    ::fchmodat(parentFd, name.c_str(), (status.st_mode & 07077) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  }
  UniqueFd folder(::openat(parentFd, name.c_str(), kFolderFlags));
  if (folder.get() < 0) return false;
  bool removedAll = true;
  try {
    for (const std::string& child : list(folder.get())) {
      struct stat childStatus;
      if (::fstatat(folder.get(), child.c_str(), &childStatus, AT_SYMLINK_NOFOLLOW) != 0 ||
          !removeItem(child, folder.get(), childStatus))
        removedAll = false;
    }
  } catch (...) {
    return false;
  }
  folder.close();
  return removedAll && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

std::optional<std::string> TemporaryTree::remove(const std::filesystem::path& item) noexcept {
  try {
    const std::string warning = "temporary files could not be removed (" + item.string() + ")";
    const auto [parentPath, name] = detail::parentAndName(item);
    if (name.empty() || name == "." || name == "..") return warning;
    UniqueFd parent(::open(parentPath.c_str(), kFolderFlags));
    if (parent.get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      return warning;
    }
    struct stat status;
    if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return warning;
    }
    if (removeItem(name, parent.get(), status)) return std::nullopt;
    return warning;
  } catch (...) {
    return "temporary files could not be removed";
  }
}

std::pair<std::filesystem::path, std::string> detail::parentAndName(
    const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return {"/", ""};
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return {".", text};
  return {slash == 0 ? std::string("/") : text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace kivo
