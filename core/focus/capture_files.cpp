/*
 * Carries out the capture file calls with POSIX calls, through one stateless object that live()
 * hands to its callers. Listing, renaming and deleting throw a failed system call as a FileError
 * with the operation, the path and errno. The questions about existence, size and content answer a
 * failure with false or nothing instead, so their callers cannot tell a missing file from an
 * unreadable one.
 */
#include "focus/capture_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/durable_file.h"

namespace kivo {
namespace {

UniqueFd openFolder(const std::filesystem::path& folder, const char* operation) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(operation, folder, errno);
  return fd;
}

class LiveCaptureFiles final : public CaptureFiles {
 public:
  std::vector<std::string> list(const std::filesystem::path& folder) override {
    UniqueFd fd = openFolder(folder, "list");
    // On success the stream owns the descriptor and closedir closes it, hence the release below;
    // on failure the UniqueFd still closes it.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) throw FileError("list", folder, errno);
    fd.release();
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, so errno has to be zero before each
    // call to tell them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Kept before closedir can overwrite errno.
    const int code = errno;
    ::closedir(dir);
    if (code != 0) throw FileError("list", folder, code);
    return names;
  }

  bool exists(const std::filesystem::path& path) override { return pathExistsNoFollow(path); }

  std::optional<std::uintmax_t> size(const std::filesystem::path& path) override {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(status.st_size);
  }

  void rename(const std::filesystem::path& folder, const std::string& from,
              const std::string& to) override {
    UniqueFd fd = openFolder(folder, "rename");
    if (::renameat(fd.get(), from.c_str(), fd.get(), to.c_str()) != 0)
      throw FileError("rename", folder / from, errno);
  }

  void remove(const std::filesystem::path& folder, const std::string& name) override {
    UniqueFd fd = openFolder(folder, "delete");
    struct stat status {};
    // Looks at the entry itself, so a link to a folder is unlinked and the folder it points to
    // stays.
    if (::fstatat(fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      throw FileError("delete", folder / name, errno);
    if (S_ISDIR(status.st_mode)) {
      std::error_code error;
      std::filesystem::remove_all(folder / name, error);
      if (error) throw FileError("delete", folder / name, error.value());
      return;
    }
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0) throw FileError("delete", folder / name, errno);
  }

  std::optional<std::string> read(const std::filesystem::path& path) override {
    try {
      return readFileIfExists(path);
    } catch (const FileError&) {
      return std::nullopt;
    }
  }

  void writeDurably(const std::filesystem::path& path, std::string_view bytes) override {
    writeFileDurably(path, bytes);
  }

  void removeFolder(const std::filesystem::path& folder) override {
    if (::rmdir(folder.c_str()) != 0) throw FileError("delete", folder, errno);
  }
};

}  // namespace

std::shared_ptr<CaptureFiles> CaptureFiles::live() {
  static const std::shared_ptr<CaptureFiles> files = std::make_shared<LiveCaptureFiles>();
  return files;
}

}  // namespace kivo
