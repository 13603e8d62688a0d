#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "fuzz_folder.h"

namespace kivo::fuzz {

// A library with a journal folder in a private folder, made on the first call and removed when
// the process ends; `seed` writes the rows the seeds rely on. Later calls return the same one.
struct Library {
  std::filesystem::path root;
  AppPaths paths;
  AppDatabase db;
};

inline Library& library(std::string_view prefix, const std::function<void(Connection&)>& seed) {
  static Library* shared = [&] {
    const auto root = privateFolder(prefix);
    AppPaths paths{root / "Library"};
    paths.createDirectories();
    auto* made = new Library{root, paths, AppDatabase(paths.databaseURL())};
    made->db.write(seed);
    std::filesystem::create_directories(paths.journalURL());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(shared->root, ignored);
    });
    return made;
  }();
  return *shared;
}

}  // namespace kivo::fuzz
