#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "db/database_observation.h"
#include "db/database_pool.h"
#include "db/library_schema.h"
#include "foundation/error.h"

namespace kivo {

// Why an automation process refuses to open a library.
class LibraryOpenError : public Error {
 public:
  enum class Kind { missing, needsMigration, newerThanThisBuild };

  static LibraryOpenError missing(const std::filesystem::path& path);
  static LibraryOpenError needsMigration();
  static LibraryOpenError newerThanThisBuild();

  Kind kind() const noexcept { return kind_; }
  // The database file's path, for `missing`.
  const std::filesystem::path& path() const noexcept { return path_; }
  bool operator==(const LibraryOpenError& other) const {
    return kind_ == other.kind_ && path_ == other.path_;
  }

 private:
  LibraryOpenError(Kind kind, std::filesystem::path path, std::string message)
      : Error(std::move(message)), kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::filesystem::path path_;
};

// The library database of one process. Cheap to copy: every copy shares the one pool, which
// closes its connections when the last copy goes away.
class AppDatabase final {
 public:
  // Opens or creates the library at `databaseFile`, applies every migration it lacks and
  // repairs note snapshots. Open and migration errors are thrown unchanged.
  explicit AppDatabase(const std::filesystem::path& databaseFile);

  // Opens an existing library for an automation process, without migrating. Throws
  // LibraryOpenError when it is missing, written by a newer build, or not up to date.
  static AppDatabase openExisting(const std::filesystem::path& databaseFile);
  // A fresh, fully migrated library in memory (no snapshot repair).
  static AppDatabase inMemory();

  // True when every migration of this build is recorded and none unknown to it is. Runs
  // inside a read the caller opened.
  static bool schemaState(Connection& connection);

  const std::shared_ptr<DatabasePool>& pool() const noexcept { return pool_; }

  template <class F>
  auto write(F&& body) const {
    return pool_->write(std::forward<F>(body));
  }
  template <class F>
  auto read(F&& body) const {
    return pool_->read(std::forward<F>(body));
  }
  template <class T>
  ObservationToken observe(const DatabaseObservation<T>& observation, MainExecutor& main,
                           typename DatabaseObservation<T>::OnChange onChange,
                           typename DatabaseObservation<T>::OnError onError = {}) const {
    return observation.start(pool_, main, std::move(onChange), std::move(onError));
  }
  template <class T>
  ObservationToken observeSharing(const DatabaseObservation<T>& observation, MainExecutor& main,
                                  typename DatabaseObservation<T>::OnShared onChange,
                                  typename DatabaseObservation<T>::OnError onError = {}) const {
    return observation.startSharing(pool_, main, std::move(onChange), std::move(onError));
  }

 private:
  explicit AppDatabase(std::shared_ptr<DatabasePool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<DatabasePool> pool_;
};

}  // namespace kivo
