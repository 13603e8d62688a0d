#include "foundation/durable_remove.h"

#include <unistd.h>

#include <cerrno>

namespace kivo {
namespace fs = std::filesystem;

bool removeFileDurably(const fs::path& file,
                       const std::function<void(const fs::path& folder)>& syncFolder) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return false;
    throw FileError("remove", file, errno);
  }
  syncFolder(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  return true;
}

}  // namespace kivo
