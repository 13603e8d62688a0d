#include "db/log_scrub_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/database_pool.h"
#include "foundation/log.h"
#include "foundation/timestamp.h"
#include "foundation/uuid_v7.h"

namespace fs = std::filesystem;

namespace kivo {
namespace {

// A mark takes its final name only once its owner holds it, so a mark under its final name
// that can be locked has no owner; names with this prefix are marks still being made.
constexpr std::string_view kMakingPrefix = ".making-";

bool tryLock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void removeQuietly(const fs::path& path) noexcept {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    Log::of("store").error("log mark " + path.filename().string() +
                           " not removed: " + std::to_string(errno));
}

}  // namespace

fs::path LogScrubMark::folderOf(const fs::path& databaseFile) {
  return databaseFile.parent_path() / (databaseFile.filename().string() + "-marks");
}

LogScrubMark::LogScrubMark(std::shared_ptr<DatabasePool> pool) : pool_(std::move(pool)) {
  if (pool_->isInMemory()) return;
  const fs::path folder = folderOf(pool_->path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError("create folder", folder, errno);
  const std::string name = newUUIDv7(std::chrono::system_clock::now());
  const fs::path making = folder / (std::string(kMakingPrefix) + name);
  path_ = folder / name;
  held_ =
      UniqueFd(::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (held_.get() < 0) throw FileError("create log mark", making, errno);
  if (!tryLock(held_.get()) || ::rename(making.c_str(), path_.c_str()) != 0) {
    const int code = errno;
    removeQuietly(making);
    throw FileError("create log mark", path_, code);
  }
  fsyncDirectory(folder);
}

LogScrubMark::~LogScrubMark() {
  if (held_.get() < 0) return;
  try {
    if (emptyLog(*pool_)) dismiss();
  } catch (const std::exception& error) {
    Log::of("store").error(std::string("write-ahead log not emptied: ") + error.what());
  }
}

void LogScrubMark::dismiss() noexcept {
  if (held_.get() < 0) return;
  removeQuietly(path_);
  held_.close();
}

void LogScrubMark::leave() noexcept { held_.close(); }

bool LogScrubMark::emptyLog(DatabasePool& pool) {
  // A process that has to end now leaves a long log, and the marks, to the next open; a log a
  // restore holds is its own to empty, in a copy its stop can cut short.
  return pool.writeWithoutTransaction([&pool](Connection& c) {
    if (pool.logCopyWithheld()) return false;
    auto s = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    return (s.step() ? s.column<std::int64_t>(0) : 0) == 0;
  });
}

void LogScrubMark::scrubLeftMarks(DatabasePool& pool) {
  if (pool.isInMemory()) return;
  const fs::path folder = folderOf(pool.path());
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;

  // Held until they are removed, so that two processes opening at once do not both act.
  std::vector<std::pair<fs::path, UniqueFd>> left;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    UniqueFd fd(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || !tryLock(fd.get())) continue;
    if (entry.path().filename().string().starts_with(kMakingPrefix)) {
      removeQuietly(entry.path());  // its owner ended before any write began
      continue;
    }
    left.emplace_back(entry.path(), std::move(fd));
  }
  if (left.empty()) return;
  if (!emptyLog(pool)) {
    Log::of("store").notice(
        "a reader keeps the write-ahead log from being emptied; tried again at the next open");
    return;
  }
  for (const auto& [path, fd] : left) removeQuietly(path);
}

}  // namespace kivo
