#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "db/app_database.h"
#include "foundation/timestamp.h"

namespace kivo::bench {

// A generated 100,000-note library on disk, built once per process and shared by the
// benchmarks that read it. Note i was modified i * 5 minutes before `now`; a few notes are
// pinned, locked, archived or trashed, as in a library in daily use.
class LargeLibrary {
 public:
  static constexpr std::size_t kNotes = 100'000;
  static constexpr std::uint64_t kSeed = 7;
  static inline const Timestamp now = Timestamp(std::chrono::seconds(1'765'000'000));

  static LargeLibrary& shared();
  ~LargeLibrary();
  const AppDatabase& db() const { return *db_; }

 private:
  LargeLibrary();
  std::filesystem::path folder_;
  std::unique_ptr<AppDatabase> db_;
};

}  // namespace kivo::bench
