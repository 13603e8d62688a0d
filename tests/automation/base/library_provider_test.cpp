#include "automation/base/library_provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "automation/base/automation_error.h"
#include "db/app_database.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class LibraryProviderTest : public ::testing::Test {
 protected:
  LibraryProviderTest() {
    // Change notifications of opened libraries go to this test's own folder.
    ::setenv("XDG_RUNTIME_DIR", (temp_.path() / "runtime").c_str(), 1);
    environment_ = {{"KIVONOTES_TEST_RUN", "1"},
                    {"HOME", (temp_.path() / "home").string()},
                    {"XDG_DATA_HOME", (temp_.path() / "data").string()}};
  }

  fs::path createLibrary(const std::string& name) {
    const fs::path root = temp_.path() / name;
    AppPaths{root}.createDirectories();
    AppDatabase created(AppPaths{root}.databaseURL());
    return root;
  }

  // A provider of the library in `root_`, counting the opens.
  LibraryProvider provider() {
    return LibraryProvider(
        [this] {
          ++opens_;
          return AutomationLibrary::open(root_, environment_, production_);
        },
        [this] { return std::optional<fs::path>(root_); });
  }

  test::TempDir temp_;
  AppPaths production_{temp_.path() / "data" / "Kivo Notes"};
  Environment environment_;
  fs::path root_;
  std::atomic<int> opens_ = 0;
};

TEST_F(LibraryProviderTest, TheOpenLibraryIsReusedUntilItsDatabaseFileMovesAway) {
  root_ = createLibrary("Library");
  LibraryProvider libraries = provider();
  EXPECT_EQ(libraries.library().paths.root, root_);
  EXPECT_EQ(libraries.library().paths.root, root_);
  EXPECT_EQ(opens_, 1);

  const fs::path database = AppPaths{root_}.databaseURL();
  const fs::path aside = temp_.path() / "aside.sqlite";
  fs::rename(database, aside);
  const auto gone = test::errorOf<AutomationError>([&] { libraries.library(); });
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, AutomationError(ErrorCode::libraryUnavailable,
                                   "No Kivo Notes library found at " + database.string() + "."));
  EXPECT_EQ(opens_, 2);

  // Nothing is kept from the failed open: the next request opens again and succeeds.
  fs::rename(aside, database);
  EXPECT_EQ(libraries.library().paths.root, root_);
  EXPECT_EQ(opens_, 3);
  EXPECT_EQ(libraries.library().paths.root, root_);
  EXPECT_EQ(opens_, 3);
}

TEST_F(LibraryProviderTest, AnotherFolderOpensItsOwnLibraryAndAnotherSpellingDoesNot) {
  const fs::path first = createLibrary("First");
  const fs::path second = createLibrary("Second");
  fs::create_directory_symlink(first, temp_.path() / "link");
  struct Step {
    fs::path root;
    fs::path opened;
    int opens;
  };
  const std::vector<Step> steps = {
      {first, first, 1},
      {first / "", first, 1},
      {temp_.path() / "Second" / ".." / "First", first, 1},
      {temp_.path() / "link", first, 1},
      {second, second, 2},
      {first, first, 3},
  };
  LibraryProvider libraries = provider();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.root.string());
    root_ = step.root;
    EXPECT_EQ(fs::weakly_canonical(libraries.library().paths.root), step.opened);
    EXPECT_EQ(opens_, step.opens);
  }
}

TEST_F(LibraryProviderTest, AFailedOpenIsTriedAgainOnTheNextRequest) {
  root_ = createLibrary("Library");
  int attempts = 0;
  LibraryProvider libraries([&] {
    if (++attempts == 1)
      throw AutomationError(ErrorCode::busy, "The library is busy. Try again in a moment.");
    return AutomationLibrary::open(root_, environment_, production_);
  });
  const auto busy = test::errorOf<AutomationError>([&] { libraries.library(); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code(), ErrorCode::busy);
  EXPECT_EQ(libraries.library().paths.root, root_);
  EXPECT_EQ(attempts, 2);
}

TEST_F(LibraryProviderTest, AnUnknownCurrentFolderKeepsTheOpenLibrary) {
  root_ = createLibrary("Library");
  bool known = true;
  LibraryProvider libraries(
      [this] {
        ++opens_;
        return AutomationLibrary::open(root_, environment_, production_);
      },
      [&]() -> std::optional<fs::path> {
        if (known) return root_;
        return std::nullopt;
      });
  libraries.library();
  known = false;
  EXPECT_EQ(libraries.library().paths.root, root_);
  EXPECT_EQ(opens_, 1);
}

TEST_F(LibraryProviderTest, RequestsAtTheSameTimeShareOneOpen) {
  root_ = createLibrary("Library");
  LibraryProvider libraries = provider();
  std::vector<std::thread> threads;
  std::atomic<int> served = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (libraries.library().paths.root == root_) ++served;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served, 4);
  EXPECT_EQ(opens_, 1);
}

TEST_F(LibraryProviderTest, TheProviderOfADataFolderNeverCreatesALibrary) {
  const fs::path folder = temp_.path() / "Nothing";
  AutomationContext context = AutomationContext::isolated(Timestamp{});
  context.environment = environment_;
  const auto libraries = LibraryProvider::forDataDirectory(folder, context);
  const auto missing = test::errorOf<AutomationError>([&] { libraries->library(); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code(), ErrorCode::libraryUnavailable);
  EXPECT_FALSE(fs::exists(folder));

  root_ = createLibrary("Nothing");
  EXPECT_EQ(libraries->library().paths.root, root_);
}

}  // namespace
}  // namespace kivo
