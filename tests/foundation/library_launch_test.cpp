#include "foundation/library_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/sync_recovery_library.h"
#include "test_support/temp_dir.h"

using namespace kivo;
namespace fs = std::filesystem;
using Kind = DataDirectoryError::Kind;
using MoveKind = LegacyLibraryMove::Kind;

namespace {

// A fake home with its data folder; never the real one.
struct LaunchFixture {
  test::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = home / ".local" / "share";
  fs::path production = data / "Kivo Notes";
  fs::path legacy = data / "Morvelin";
  fs::path development = data / "Kivo Notes Dev";
  fs::path elsewhere = dir.path() / "elsewhere";

  LaunchFixture() {
    fs::create_directories(data);
    fs::create_directories(elsewhere);
  }

  LaunchContext context(std::vector<std::string> arguments = {}, Environment environment = {},
                        AppIdentity identity = AppIdentity::production, bool testRun = false) {
    LaunchContext c;
    c.arguments = {"/usr/bin/kivonotes"};
    c.arguments.insert(c.arguments.end(), arguments.begin(), arguments.end());
    c.environment = std::move(environment);
    c.identity = identity;
    c.applicationSupport = data;
    c.defaultLibrary = AppPaths::libraryURL(data, identity);
    c.isTestRun = [testRun] { return testRun; };
    c.home = home;
    c.lockWait = [](std::chrono::milliseconds) {};
    return c;
  }

  LibraryLaunch app(const LaunchContext& c) {
    return LibraryLaunch::resolveForApp(c, true, exclusiveRename);
  }
};

DataDirectoryError refusal(const std::function<void()>& resolve) {
  try {
    resolve();
  } catch (const DataDirectoryError& error) {
    return error;
  }
  ADD_FAILURE() << "resolution was not refused";
  return DataDirectoryError(Kind::missingValue, "<accepted>");
}

}  // namespace

TEST(LibraryLaunch, OverrideSyntaxErrorsUseTheExactTexts) {
  LaunchFixture f;
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    const char* text;
  } cases[] = {
      {{"--data-dir", "notes"},
       {},
       "\xE2\x80\x9Cnotes\xE2\x80\x9D is not an absolute path (start it with / or ~/)."},
      {{"--data-dir"}, {}, "--data-dir is set but names no folder."},
      {{"--data-dir", "--verbose"}, {}, "--data-dir is set but names no folder."},
      {{"--data-dir="}, {}, "--data-dir is set but names no folder."},
      {{"--data-dir", "/a", "--data-dir"}, {}, "--data-dir is set but names no folder."},
      {{}, {{"KIVONOTES_DATA_DIR", "  "}}, "KIVONOTES_DATA_DIR is set but names no folder."},
      {{}, {{"MORVELIN_DATA_DIR", ""}}, "MORVELIN_DATA_DIR is set but names no folder."},
      {{"--data-dir=~bob/notes"},
       {},
       "\xE2\x80\x9C~bob/notes\xE2\x80\x9D is not an absolute path (start it with / or ~/)."},
      {{"--data-dir", "/nowhere/at/all"},
       {},
       "\xE2\x80\x9C/nowhere/at/all\xE2\x80\x9D is not an existing folder."},
  };
  for (const auto& c : cases) {
    auto error = refusal([&] { f.app(f.context(c.arguments, c.environment)); });
    EXPECT_STREQ(error.what(), c.text) << (c.arguments.empty() ? "env" : c.arguments[0]);
  }
  std::ofstream(f.elsewhere / "file") << "x";
  EXPECT_EQ(refusal([&] {
              f.app(f.context({"--data-dir", (f.elsewhere / "file").string()}));
            }),
            DataDirectoryError(Kind::notADirectory, (f.elsewhere / "file").string()));
}

TEST(LibraryLaunch, LastArgumentWinsThenKivoVariableThenMorvelinVariable) {
  LaunchFixture f;
  fs::path a = f.dir.path() / "a", b = f.dir.path() / "b", c = f.dir.path() / "c";
  for (const auto& p : {a, b, c, f.home / "Notes"}) fs::create_directories(p);
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    fs::path expected;
  } cases[] = {
      {{"--data-dir", a.string(), "--data-dir=" + b.string()}, {}, b},
      {{"--data-dir=" + a.string(), "--data-dir", b.string()}, {}, b},
      {{"--data-dir", a.string()}, {{"KIVONOTES_DATA_DIR", b.string()}}, a},
      {{}, {{"KIVONOTES_DATA_DIR", b.string()}, {"MORVELIN_DATA_DIR", c.string()}}, b},
      {{}, {{"MORVELIN_DATA_DIR", c.string()}}, c},
      {{"--data-dir", "~/Notes/"}, {}, f.home / "Notes"},
      {{"--data-dir", " " + a.string() + "/ "}, {}, a},
  };
  for (const auto& c : cases) {
    auto launch = f.app(f.context(c.arguments, c.environment));
    EXPECT_EQ(launch.paths.root, c.expected);
    EXPECT_EQ(launch.syncPolicy, SyncLaunchPolicy::localOnly);
    EXPECT_EQ(launch.legacyMove, LegacyLibraryMove::of(MoveKind::notNeeded));
    EXPECT_FALSE(launch.createsLibraryFolder);
  }
  // An override never touches an old folder waiting to be moved.
  fs::create_directory(f.legacy);
  f.app(f.context({"--data-dir", a.string()}));
  EXPECT_TRUE(fs::is_directory(f.legacy));
  EXPECT_FALSE(fs::exists(f.production));
}

TEST(LibraryLaunch, OverrideOntoTheRealLibraryIsRefused) {
  LaunchFixture f;
  fs::create_directories(f.production / "Attachments");
  fs::create_directory(f.legacy);
  fs::create_directory_symlink(f.production, f.elsewhere / "link");
  for (const fs::path& target :
       {f.production, f.production / "Attachments", f.data, f.legacy, f.elsewhere / "link"}) {
    EXPECT_EQ(refusal([&] {
                f.app(f.context({"--data-dir", target.string()}));
              }).kind(),
              Kind::isTheRealLibrary)
        << target;
  }
  // Another build's folder is just a folder to a production build outside a test run.
  fs::create_directory(f.development);
  auto launch = f.app(f.context({"--data-dir", f.development.string()}));
  EXPECT_EQ(launch.paths.root, f.development);
  EXPECT_EQ(launch.syncPolicy, SyncLaunchPolicy::localOnly);
}

TEST(LibraryLaunch, DevelopmentBuildNeverOpensTheProductionLibrary) {
  LaunchFixture f;
  fs::create_directory_symlink(f.production, f.elsewhere / "link");  // dangling: no library yet
  ScopedLogCapture log;
  for (const fs::path& target :
       {f.production, f.legacy, f.production / "Journal", f.data, f.elsewhere / "link"}) {
    auto error = refusal([&] {
      f.app(f.context({"--data-dir", target.string()}, {}, AppIdentity::dev));
    });
    EXPECT_EQ(error, DataDirectoryError(Kind::devBuildMayNotUseProductionLibrary, target.string()))
        << target;
  }
  EXPECT_EQ(log.count(LogLevel::fault, "refusing: a dev build asked for the production library"),
            5u);

  // Handed the production folder as its default, it refuses too, with that folder's path.
  auto c = f.context({}, {}, AppIdentity::dev);
  c.defaultLibrary = f.production;
  EXPECT_EQ(refusal([&] { f.app(c); }),
            DataDirectoryError(Kind::devBuildMayNotUseProductionLibrary, f.production.string()));

  // Its own folder is its default library, created on first launch.
  auto launch = f.app(f.context({}, {}, AppIdentity::dev));
  EXPECT_EQ(launch.paths.root, f.development);
  EXPECT_TRUE(launch.createsLibraryFolder);
  EXPECT_EQ(launch.syncPolicy, SyncLaunchPolicy::enabled);
}

TEST(LibraryLaunch, TestRunIsKeptAwayFromEveryRealLibrary) {
  LaunchFixture f;
  fs::create_directories(f.development / "Sub");
  ScopedLogCapture log;
  EXPECT_EQ(refusal([&] {
              f.app(f.context({"--data-dir", (f.development / "Sub").string()}, {},
                              AppIdentity::production, true));
            }),
            DataDirectoryError(Kind::testMayNotUseRealLibrary, (f.development / "Sub").string()));
  EXPECT_EQ(refusal([&] { f.app(f.context({}, {}, AppIdentity::production, true)); }),
            DataDirectoryError(Kind::testMayNotUseRealLibrary, f.production.string()));
  EXPECT_EQ(log.count(LogLevel::fault, "refusing: a test run"), 2u);

  // A default folder from elsewhere is fine for a test, and so is an override elsewhere.
  auto c = f.context({}, {}, AppIdentity::production, true);
  c.defaultLibrary = f.elsewhere / "Kivo Notes";
  EXPECT_EQ(f.app(c).paths.root, f.elsewhere / "Kivo Notes");
  EXPECT_EQ(
      f.app(f.context({"--data-dir", f.elsewhere.string()}, {}, AppIdentity::production, true))
          .paths.root,
      f.elsewhere);
}

TEST(LibraryLaunch, RootFolderIsAParentOfTheRealLibraryInEveryBuildKind) {
  LaunchFixture f;
  fs::create_directories(f.production);
  struct Case {
    AppIdentity identity;
    bool testRun;
    Kind expected;
  } kinds[] = {
      {AppIdentity::production, false, Kind::isTheRealLibrary},
      {AppIdentity::dev, false, Kind::devBuildMayNotUseProductionLibrary},
      {AppIdentity::production, true, Kind::testMayNotUseRealLibrary},
      {AppIdentity::dev, true, Kind::devBuildMayNotUseProductionLibrary},
  };
  ScopedLogCapture log;
  for (const auto& kind : kinds) {
    for (const std::string root : {"/", "//", "/..", "/./", " / "}) {
      EXPECT_EQ(refusal([&] {
                  f.app(f.context({"--data-dir", root}, {}, kind.identity, kind.testRun));
                }),
                DataDirectoryError(kind.expected, root))
          << "'" << root << "' " << kind.identity.rawValue() << (kind.testRun ? " test" : "");
      EXPECT_EQ(refusal([&] {
                  f.app(f.context({}, {{"KIVONOTES_DATA_DIR", root}}, kind.identity, kind.testRun));
                }).kind(),
                kind.expected);
    }
  }
}

TEST(LibraryLaunch, DefaultFolderMovesTheOldOneForTheAppOnly) {
  {
    LaunchFixture f;
    auto launch = f.app(f.context());
    EXPECT_EQ(launch, (LibraryLaunch{AppPaths{f.production}, SyncLaunchPolicy::enabled,
                                     LegacyLibraryMove::of(MoveKind::notNeeded), true}));
  }
  {
    LaunchFixture f;
    fs::create_directory(f.legacy);
    // The tools open the old folder where it is.
    auto tool = LibraryLaunch::resolveForTool(f.context(), false);
    EXPECT_EQ(tool, (LibraryLaunch{AppPaths{f.legacy}, SyncLaunchPolicy::enabled,
                                   LegacyLibraryMove::of(MoveKind::notNeeded), false}));
    EXPECT_EQ(AppPaths::resolveLibrary(f.context()).root, f.legacy);
    EXPECT_TRUE(fs::is_directory(f.legacy));
    // The application renames it and opens the new name.
    auto app = f.app(f.context());
    EXPECT_EQ(app, (LibraryLaunch{AppPaths{f.production}, SyncLaunchPolicy::enabled,
                                  LegacyLibraryMove::of(MoveKind::moved), false}));
    EXPECT_FALSE(fs::exists(f.legacy));
  }
  {
    LaunchFixture f;
    fs::create_directory(f.legacy);
    int fd = ::open((f.legacy / "app.sock.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto app = f.app(f.context());
    ::close(fd);
    EXPECT_EQ(app.paths.root, f.legacy);
    EXPECT_EQ(app.legacyMove, LegacyLibraryMove::of(MoveKind::keptBecauseAnotherInstanceRuns));
    EXPECT_FALSE(app.createsLibraryFolder);
  }
}

TEST(LibraryLaunch, FolderThatVanishesDuringTheLaunchStopsIt) {
  LaunchFixture f;
  fs::create_directory(f.legacy);
  // Another copy moves the old folder away between our checks and our own rename.
  RenameFunction raced = [&](const std::string& from, const std::string&) {
    fs::rename(from, f.elsewhere / "moved");
    errno = ENOENT;
    return -1;
  };
  ScopedLogCapture log;
  EXPECT_EQ(refusal([&] { LibraryLaunch::resolveForApp(f.context(), true, raced); }),
            DataDirectoryError(Kind::libraryVanished, f.production.string()));
  EXPECT_EQ(log.count(LogLevel::fault, "the library folder vanished during the launch"), 1u);
}

TEST(LibraryLaunch, DefaultFolderFollowsAnActiveRecoverySelection) {
  LaunchFixture f;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::path copy = f.data / ("Kivo Notes-Recovery-" + id);
  fs::create_directories(f.production);
  fs::create_directories(copy);
  std::ofstream(copy / ".sync-recovery-library.json")
      << R"({"version":1,"id":")" << id << R"(","origin":"Kivo Notes"})";
  std::ofstream(f.production / ".active-recovery-library.json")
      << R"({"version":1,"name":"Kivo Notes-Recovery-)" << id << R"("})";
  auto launch = f.app(f.context());
  EXPECT_EQ(launch.paths.root, copy);
  EXPECT_EQ(launch.syncPolicy, SyncLaunchPolicy::enabled);
  // An override is taken as it is, selection or not.
  EXPECT_EQ(f.app(f.context({"--data-dir", copy.string()})).paths.root, copy);

  std::ofstream(f.production / ".active-recovery-library.json")
      << R"({"version":1,"name":"Kivo Notes-Recovery-nothing"})";
  EXPECT_THROW(f.app(f.context()), RecoveryLibraryError);
}

// A named folder opens as named and follows no selection; only the recovery library its origin
// selected syncs, as it would when the origin's launch led there.
TEST(LibraryLaunch, ANamedRecoveryLibrarySyncsOnlyWhileItsOriginSelectsIt) {
  LaunchFixture f;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path origin = f.elsewhere / "Lib";
  const fs::path copy = f.elsewhere / ("Lib-Recovery-" + id);
  fs::create_directories(origin);
  fs::create_directories(copy);
  const fs::path marker = copy / ".sync-recovery-library.json";
  const fs::path active = origin / ".active-recovery-library.json";
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
  };
  write(marker, R"({"version":1,"id":")" + id + R"(","origin":"Lib"})");
  const auto named = [&](const fs::path& folder) {
    return f.app(f.context({"--data-dir", folder.string()}));
  };

  EXPECT_EQ(named(copy).syncPolicy, SyncLaunchPolicy::localOnly) << "not selected";
  write(active, R"({"version":1,"name":"Lib-Recovery-)" + id + R"("})");
  const LibraryLaunch selected = named(copy);
  EXPECT_EQ(selected.paths.root, copy);
  EXPECT_EQ(selected.syncPolicy, SyncLaunchPolicy::enabled);
  const LibraryLaunch originLaunch = named(origin);
  EXPECT_EQ(originLaunch.paths.root, origin) << "the origin named opens itself";
  EXPECT_EQ(originLaunch.syncPolicy, SyncLaunchPolicy::localOnly);

  // Recovery files that do not check out open the folder without sync, not at all refused.
  write(marker, R"({"version":1,"id":")" + id + R"(","origin":"Other"})");
  EXPECT_EQ(named(copy).syncPolicy, SyncLaunchPolicy::localOnly);
  write(marker, "{");
  EXPECT_EQ(named(copy).syncPolicy, SyncLaunchPolicy::localOnly);
}
