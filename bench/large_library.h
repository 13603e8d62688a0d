#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "automation/base/automation_context.h"
#include "automation/base/automation_library.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/timestamp.h"

namespace kivo::bench {

// A generated 100,000-note library on disk, shared by the benchmarks that read it. Note i was
// modified i * 5 minutes before `now`; a few notes are pinned, locked, archived or trashed, as
// in a library in daily use. The locked ones are sealed under `kNotesPassword`, in a notes vault
// of their own, as the application locks notes.
//
// Generating it through the indexer takes many minutes, so the first run keeps a compact copy
// in KIVO_BENCH_CACHE (default: kivo-bench-cache in the temporary folder) and later runs,
// of this build or another, open a private copy of that file. The copy is migrated by the
// build that opens it, so builds with different schemas measure the same notes.
class LargeLibrary {
 public:
  static constexpr std::size_t kNotes = 100'000;
  static constexpr std::uint64_t kSeed = 7;
  static inline const Timestamp now = Timestamp(std::chrono::seconds(1'765'000'000));
  static constexpr const char* kNotesPassword = "large library notes password";

  static LargeLibrary& shared();
  // The first `notes` notes of the same generator, as a library of its own, cached the same way.
  static LargeLibrary& ofSize(std::size_t notes);
  ~LargeLibrary();
  const AppDatabase& db() const { return *db_; }
  const std::filesystem::path& file() const { return file_; }

  // The library as automation opens it (a store whose change channel lives beside it), and a
  // context whose clock stands at `now`.
  AutomationLibrary automationLibrary() const;
  static AutomationContext automationContext();

  // The compact cached copy, generated first when there is none. Only ever copied, never opened.
  static std::filesystem::path cachedFile(std::size_t notes = kNotes);

  // Writes the generated notes through the indexer into `db`, as this library holds them; the
  // files that locking needs go into the library folder `paths`.
  static void generate(const AppDatabase& db, const AppPaths& paths, std::size_t notes);

  // Puts a file of `bytes` random bytes (nothing that compression hides) on each of the first
  // `count` unlocked notes, as pictures are in a library in daily use.
  static void addPictures(const AppDatabase& db, const AppPaths& paths, std::size_t count,
                          std::size_t bytes);

 private:
  explicit LargeLibrary(std::size_t notes);
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::unique_ptr<AppDatabase> db_;
};

}  // namespace kivo::bench
