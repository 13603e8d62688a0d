// Whole-file reads take only regular files of bounded size, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/durable_file.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Each case creates one unsuitable entry under its own name in the same folder, then expects a
// FileError with the matching errno value and the path as it was asked for, not a link's target.
TEST(WholeFileRead, RefusesWhatIsNoRegularFileAndLeavesItAlone) {
  test::TempDir temp;
  const fs::path outside = temp.path() / "outside.txt";
  test::putBytes(outside, "secret");
  const fs::path folder = temp.path() / "library";
  fs::create_directories(folder);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int code;
  };
  const Case cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }, ELOOP},
      {"link to a folder", [&](const fs::path& p) { fs::create_symlink(temp.path(), p); }, ELOOP},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(folder / "none", p); }, ELOOP},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, EINVAL},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
      {"larger than the limit",
       [](const fs::path& p) {
         { std::ofstream create(p); }
         // Resizing sets the length to one byte over the limit without writing that much data. The
         // stream above is closed first, so the file already exists.
         fs::resize_file(p, kMaxWholeFileBytes + 1);
       },
       EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / c.name;
    c.make(path);
    // The fifo has no writer, so an open that waits for one would hang here instead of reporting
    // EINVAL.
    auto error = test::errorOf<FileError>([&] { readFileIfExists(path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->path(), path);
  }
  EXPECT_EQ(test::bytesOf(outside), "secret");

  // A missing file is an empty result, unlike a dangling link, which is an error.
  EXPECT_FALSE(readFileIfExists(folder / "missing").has_value());
  test::putBytes(folder / "four", "abcd");
  // The limit is inclusive: four bytes pass with a limit of 4 and fail with 3.
  EXPECT_EQ(readFileIfExists(folder / "four", 4), "abcd");
  auto tooLong = test::errorOf<FileError>([&] { readFileIfExists(folder / "four", 3); });
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->code(), EFBIG);
}

}  // namespace
}  // namespace kivo
