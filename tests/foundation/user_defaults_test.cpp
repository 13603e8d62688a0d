#include "foundation/user_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/durable_file.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// What a later launch reads from the folder.
std::optional<std::string> storedString(const fs::path& folder, const char* key) {
  return UserDefaults(folder, "app").string(key);
}

// A soon change is there at once for the program and on disk once written; a burst of them
// ends with the last values, and a change made at once never lands under an older soon one.
TEST(UserDefaultsSoon, ChangesAreSeenAtOnceAndTheFileEndsWithTheLastOfThem) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "prefs";
  UserDefaults defaults(folder, "app");
  for (int i = 0; i < 200; ++i) {
    defaults.setSoon("scope", "tag:" + std::to_string(i));
    ASSERT_EQ(defaults.string("scope"), "tag:" + std::to_string(i));
  }
  defaults.setSoon("note", "N1");
  defaults.removeSoon("note");
  defaults.setSoon("workspace", "work");
  defaults.flush();
  EXPECT_EQ(storedString(folder, "scope"), "tag:199");
  EXPECT_FALSE(storedString(folder, "note"));
  EXPECT_EQ(storedString(folder, "workspace"), "work");

  defaults.setSoon("scope", "archive");
  defaults.set("layout", "all");
  EXPECT_EQ(storedString(folder, "scope"), "archive");
  EXPECT_EQ(storedString(folder, "layout"), "all");
  defaults.removeSoon("workspace");
  defaults.remove("layout");
  EXPECT_FALSE(storedString(folder, "workspace"));
  EXPECT_FALSE(storedString(folder, "layout"));
}

// The store's end waits for what is pending, so that a change made just before quitting lasts.
TEST(UserDefaultsSoon, AChangeMadeJustBeforeTheStoreEndsIsWritten) {
  test::TempDir dir;
  {
    UserDefaults defaults(dir.path(), "app");
    defaults.setSoon("scope", "trash");
    defaults.setSoon("note", "N2");
  }
  EXPECT_EQ(storedString(dir.path(), "scope"), "trash");
  EXPECT_EQ(storedString(dir.path(), "note"), "N2");
}

// A write that fails is logged and keeps the values as set; the next change that can be
// written carries them all.
TEST(UserDefaultsSoon, AFailedWriteKeepsTheValuesForTheNextWrite) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "prefs";
  writeFileDurably(folder, "a file where the folder should be");
  UserDefaults defaults(folder, "app");
  defaults.setSoon("scope", "inbox");
  defaults.flush();
  EXPECT_EQ(defaults.string("scope"), "inbox");
  EXPECT_FALSE(fs::is_directory(folder));

  fs::remove(folder);
  defaults.setSoon("note", "N3");
  defaults.flush();
  EXPECT_EQ(storedString(folder, "scope"), "inbox");
  EXPECT_EQ(storedString(folder, "note"), "N3");
}

}  // namespace
}  // namespace kivo
