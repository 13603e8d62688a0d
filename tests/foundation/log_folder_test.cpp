// The application's log file stays in the "Logs" folder it was started in: a link swapped in for
// the folder later is not written through, not even when the file is rotated.
#include <gtest/gtest.h>

#include "foundation/log.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

struct SinkReset {
  ~SinkReset() { Log::setSink(nullptr); }
};

TEST(LogFolder, WritesAndRotationsStayInTheFolderOpened) {
  test::TempDir dir;
  SinkReset reset;
  const fs::path folder = dir.path() / "Logs";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(Log::logToFolder(folder.string(), "Kivo.log", 64));
  Log::of("app").error("before the swap");
  fs::rename(folder, dir.path() / "Logs.real");
  fs::create_directory_symlink(outside, folder);
  for (int i = 0; i < 4; ++i) Log::of("app").error("after the swap " + std::to_string(i));

  EXPECT_TRUE(fs::is_empty(outside));
  const fs::path real = dir.path() / "Logs.real";
  const std::string current = test::bytesOf(real / "Kivo.log");
  const std::string rotated = test::bytesOf(real / "Kivo.log.1");
  EXPECT_NE(rotated.find("after the swap"), std::string::npos);
  EXPECT_NE(current.find("after the swap 3"), std::string::npos);
}

TEST(LogFolder, ALinkInTheFolderPlaceIsRefused) {
  test::TempDir dir;
  SinkReset reset;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir.path() / "Logs");
  EXPECT_FALSE(Log::logToFolder((dir.path() / "Logs").string(), "Kivo.log"));
  Log::of("app").error("to standard error");
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace kivo
