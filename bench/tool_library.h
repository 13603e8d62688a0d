#pragma once

#include <filesystem>
#include <system_error>

#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "large_library.h"

namespace kivo::bench {

// A copy of the generated library as the tool opens it ("Morvelin.sqlite" in its own folder),
// beside the benchmark in the build folder; removed when the run ends. Shared by the benchmarks
// that run the built kivonotes.
class ToolLibrary {
 public:
  static const ToolLibrary& shared() {
    static const ToolLibrary library;
    return library;
  }
  ~ToolLibrary() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path database() const { return AppPaths{root_}.databaseURL(); }

 private:
  ToolLibrary()
      : root_(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "cli-read-library") {
    std::filesystem::remove_all(root_);
    AppPaths{root_}.createDirectories();
    std::filesystem::copy_file(LargeLibrary::cachedFile(), database());
    // Brought to this build's schema once, as the application would; the tool never migrates.
    AppDatabase migrated(database());
  }
  std::filesystem::path root_;
};

}  // namespace kivo::bench
