#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "importing/file_importer.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

namespace fs = std::filesystem;

inline constexpr std::int64_t kMiB = 1024 * 1024;
inline const std::string kPNG =
    std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR", 8) + "x";

// A file of that size that takes no disk space: reading it would give zeros, never RTF.
inline void putSparse(const fs::path& path, std::int64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

inline std::string rtf(std::string_view body) {
  return "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl\\f0\\fswiss Helvetica;}\\pard\\f0 " +
         std::string(body) + "}";
}

inline std::string nextGraphic(std::string_view name) {
  return "{{\\NeXTGraphic " + std::string(name) +
         " \\width20 \\height20 \\appleattachmentpadding0}\\'ac}";
}

class DocumentImportTest : public StoreTest {
 protected:
  DocumentImportTest()
      : importer_(
            store_, paths_, [] { return at(500); }, temp_.path() / "work") {}

  fs::path pick(const std::string& relative) const { return temp_.path() / "picks" / relative; }
  fs::path put(const std::string& relative, const std::string& bytes) const {
    putBytes(pick(relative), bytes);
    return pick(relative);
  }

  FileImportReport run(const std::vector<fs::path>& urls, FileImportOptions options = {}) {
    return importer_.importFiles(urls, options, {});
  }

  std::string noteText(const FileImportReport& report, std::size_t i = 0) {
    return i < report.createdNoteIds.size() ? text(report.createdNoteIds[i]) : "<no note>";
  }
  std::vector<std::string> files(const std::string& id) {
    std::vector<std::string> names;
    const fs::path folder = paths_.attachmentsURL() / id;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  FileImporter importer_;
};

}  // namespace kivo::test
