#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_files.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, sorted; none when it is missing.
inline std::vector<std::string> listNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Attachment files over a private library folder and an in-memory database, on a manual clock.
class AttachmentFilesTest : public ::testing::Test {
 protected:
  AttachmentFilesTest() : files(AppPaths{dir.path()}, AppDatabase::inMemory()) {
    std::filesystem::create_directories(files.root());
    files.setClock(clock);
  }
  TempDir dir;
  ManualClock clock;
  AttachmentFiles files;
};

}  // namespace kivo::test
