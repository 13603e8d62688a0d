#include "db/side_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "db/database_error.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Pages copied between two looks at the stop: a few milliseconds of copying.
constexpr int kLongestRun = 1024;
// What each step of removing a side file frees.
constexpr off_t kShrinkStep = off_t{128} << 20;

[[noreturn]] void failOn(sqlite3* db, int rc) {
  throw DatabaseError(db ? sqlite3_extended_errcode(db) : rc,
                      db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Copies `from`'s database over `to`'s in one write transaction of `to`, a run of pages at a
// time. `locked` is told once `to` holds its writer, before a page is copied; false when it
// refuses, or when `stop` comes between runs: the transaction is then rolled back.
bool copyPages(sqlite3* to, sqlite3* from, std::stop_token stop,
               const std::function<bool()>& locked, const std::function<void()>& eachRun) {
  sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
  if (copy == nullptr) failOn(to, SQLITE_ERROR);
  struct Finish {
    sqlite3_backup* copy;
    ~Finish() {
      if (copy) sqlite3_backup_finish(copy);  // rolls back what it wrote
    }
  } finish{copy};
  // No page yet: the destination's writer is taken (through its busy timeout) and held.
  int rc = sqlite3_backup_step(copy, 0);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) failOn(to, rc);
  if (locked && !locked()) return false;
  const int run = std::clamp(sqlite3_backup_pagecount(copy) / 16, 1, kLongestRun);
  while (rc != SQLITE_DONE) {
    if (stop.stop_requested()) return false;
    rc = sqlite3_backup_step(copy, run);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) failOn(to, rc);
    if (rc == SQLITE_OK && eachRun) eachRun();
  }
  finish.copy = nullptr;
  rc = sqlite3_backup_finish(copy);
  if (rc != SQLITE_OK) failOn(to, rc);
  return true;
}

}  // namespace

SideLibrary::SideLibrary(const fs::path& file) {
  if (fs::exists(fs::symlink_status(file)))
    throw DatabaseError(SQLITE_CANTOPEN, "a side library's file is there already");
  connection_ = std::make_unique<Connection>(file.string(), Connection::OpenMode::readWriteCreate);
  // Nothing else opens it: no lock files, no log.
  connection_->executeScript("PRAGMA locking_mode = EXCLUSIVE");
}

bool SideLibrary::copyFrom(Connection& source, std::stop_token stop) {
  if (!copyPages(connection_->handle(), source.handle(), stop, {}, {})) return false;
  // The copy's header says write-ahead log, as the library's does. A failed or stopped change
  // leaves a file nobody opens again, so it is changed with neither journal nor sync, its
  // cache the size of the writer's.
  connection_->executeScript(
      "PRAGMA journal_mode = DELETE; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
      "PRAGMA cache_size = -32768");
  return true;
}

bool SideLibrary::replace(Connection& target, std::uint32_t seen, std::stop_token stop,
                          const std::function<void()>& eachRun) {
  bool changedMeanwhile = false;
  const bool done = copyPages(
      target.handle(), connection_->handle(), stop,
      [&] {
        changedMeanwhile = dataVersion(target) != seen;
        return !changedMeanwhile;
      },
      eachRun);
  if (changedMeanwhile)
    throw DatabaseError(SQLITE_BUSY, "the library changed while its replacement was written");
  return done;
}

std::uint32_t SideLibrary::dataVersion(Connection& connection) {
  unsigned int version = 0;
  const int rc =
      sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (rc != SQLITE_OK) failOn(connection.handle(), rc);
  return version;
}

bool SideLibrary::removeFile(const fs::path& file, std::chrono::steady_clock::time_point until,
                             std::stop_token stop) noexcept {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  struct stat status {};
  bool gone = false;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    off_t size = status.st_size;
    while (size > 0 && std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
      size = std::max<off_t>(0, size - kShrinkStep);
      if (::ftruncate(fd, size) != 0) break;
    }
    gone = size == 0 && ::unlink(file.c_str()) == 0;
  }
  ::close(fd);
  return gone;
}

}  // namespace kivo
