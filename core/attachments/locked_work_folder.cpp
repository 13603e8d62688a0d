#include "attachments/locked_work_folder.h"

#include <errno.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <system_error>

#include "attachments/batch_lock.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";

fs::path lockPath(const fs::path& folder) { return folder.string() + std::string(kLockSuffix); }

}  // namespace

void LockedWorkFolder::removeAbandoned(const fs::path& parent, std::string_view prefix,
                                       std::string_view suffix) noexcept {
  removeAbandoned(parent, [prefix, suffix](std::string_view name) {
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      return false;
    return isUUIDText(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  });
}

void LockedWorkFolder::removeAbandoned(
    const fs::path& parent, const std::function<bool(std::string_view name)>& isOurs) noexcept {
  try {
    std::set<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      if (name.ends_with(kLockSuffix)) name.resize(name.size() - kLockSuffix.size());
      if (isOurs(name)) entries.insert(parent / name);
    }
    for (const fs::path& entry : entries) {
      try {
        const auto lock = BatchLock::acquire(lockPath(entry), 1);
        if (!lock) continue;
        std::error_code ignored;
        fs::remove_all(entry, ignored);
        if (!ignored) fs::remove(lockPath(entry), ignored);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

LockedWorkFolder::LockedWorkFolder(const fs::path& parent, std::string_view prefix,
                                   std::string_view suffix, Sweep sweep) {
  fs::create_directories(parent);
  if (sweep == Sweep::abandoned) removeAbandoned(parent, prefix, suffix);
  const fs::path folder = parent / (std::string(prefix) + newUUIDText() + std::string(suffix));
  lock_ = BatchLock::acquire(lockPath(folder), 1);
  if (!lock_) throw FileError("lock", lockPath(folder), EWOULDBLOCK);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int code = errno;
    std::error_code ignored;
    fs::remove(lockPath(folder), ignored);
    throw FileError("create", folder, code);
  }
  path_ = folder;
}

void LockedWorkFolder::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  if (!ignored) fs::remove(lockPath(path_), ignored);
  path_.clear();
  lock_.reset();
}

void LockedWorkFolder::leave() noexcept {
  path_.clear();
  lock_.reset();
}

}  // namespace kivo
