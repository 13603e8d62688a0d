#include "foundation/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/app_socket.h"
#include "foundation/durable_file.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

using namespace kivo;
namespace fs = std::filesystem;
using Kind = DataDirectoryError::Kind;

TEST(DataDirectoryError, TextsQuoteTheValueTypographically) {
  struct Case {
    Kind kind;
    const char* value;
    const char* text;
  } cases[] = {
      {Kind::missingValue, "--data-dir", "--data-dir is set but names no folder."},
      {Kind::notAbsolute, "notes",
       "\xE2\x80\x9Cnotes\xE2\x80\x9D is not an absolute path (start it with / or ~/)."},
      {Kind::notADirectory, "/a", "\xE2\x80\x9C/a\xE2\x80\x9D is not an existing folder."},
      {Kind::isTheRealLibrary, "/a",
       "\xE2\x80\x9C/a\xE2\x80\x9D is the real library; launch without an override to open it."},
      {Kind::libraryVanished, "/a",
       "The library folder \xE2\x80\x9C/a\xE2\x80\x9D disappeared while Kivo Notes was starting. "
       "Quit every copy of Kivo Notes and open it again."},
      {Kind::testMayNotUseRealLibrary, "/a",
       "A test run asked for the real library \xE2\x80\x9C/a\xE2\x80\x9D and was refused. Tests "
       "must use a temporary library folder."},
      {Kind::devBuildMayNotUseProductionLibrary, "/a",
       "This is a development build; it never opens the library of the installed app, so "
       "\xE2\x80\x9C/a\xE2\x80\x9D was refused. Use a copy and --data-dir."},
  };
  for (const auto& c : cases) EXPECT_STREQ(DataDirectoryError(c.kind, c.value).what(), c.text);
  EXPECT_EQ(DataDirectoryError(Kind::notAbsolute, "a"), DataDirectoryError(Kind::notAbsolute, "a"));
  EXPECT_FALSE(DataDirectoryError(Kind::notAbsolute, "a") ==
               DataDirectoryError(Kind::notADirectory, "a"));
}

TEST(AppPaths, LayoutIsDerivedFromTheRootAndCreatedWithoutThumbnails) {
  test::TempDir dir;
  AppPaths paths{dir.path() / "nested" / "Library"};
  EXPECT_EQ(paths.databaseURL(), paths.root / "Morvelin.sqlite");
  EXPECT_EQ(paths.attachmentsURL(), paths.root / "Attachments");
  paths.createDirectories();
  paths.createDirectories();  // existing folders are no error
  for (const char* name : {"Attachments", "Journal", "Backups", "Logs", "Recordings"})
    EXPECT_TRUE(fs::is_directory(paths.root / name)) << name;
  EXPECT_FALSE(fs::exists(paths.thumbnailsURL()));

  // A file where a folder belongs stops the sequence; the folders before it stay.
  AppPaths blocked{dir.path() / "blocked"};
  fs::create_directories(blocked.root);
  std::ofstream(blocked.backupsURL()) << "x";
  EXPECT_EQ(test::fileErrorCode([&] { blocked.createDirectories(); }), ENOTDIR);
  EXPECT_TRUE(fs::is_directory(blocked.journalURL()));
  EXPECT_FALSE(fs::exists(blocked.logsURL()));
}

TEST(AppPaths, LayoutFoldersThatAreLinksAreRefusedButTheLibraryFolderMayBeOne) {
  test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  for (const char* name : {"Attachments", "Journal", "Logs"}) {
    AppPaths paths{dir.path() / (std::string("with linked ") + name)};
    fs::create_directories(paths.root);
    fs::create_directory_symlink(outside, paths.root / name);
    try {
      paths.createDirectories();
      ADD_FAILURE() << name << " as a link was accepted";
    } catch (const FileError& error) {
      EXPECT_EQ(error.path(), paths.root / name);
      EXPECT_EQ(error.code(), ELOOP);
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));

  // A library reached through a link is a library like any other.
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  AppPaths linked{dir.path() / "link"};
  linked.createDirectories();
  EXPECT_TRUE(fs::is_directory(real / "Attachments"));
  EXPECT_EQ(firstSymbolicLink(linked.root, linked.attachmentsURL() / "N"), std::nullopt);

  // The walk names the first link below the base, and stops at what does not exist.
  fs::create_directory_symlink(outside, real / "Attachments" / "N");
  EXPECT_EQ(firstSymbolicLink(linked.root, linked.attachmentsURL() / "N" / "x"),
            linked.attachmentsURL() / "N");
  EXPECT_EQ(firstSymbolicLink(linked.root, linked.attachmentsURL() / "M" / "x"), std::nullopt);
}

TEST(AppPaths, OnlyTheExactProductionNameHasALegacyFolder) {
  struct Case {
    const char* library;
    std::optional<fs::path> legacy;
  } cases[] = {
      {"/data/Kivo Notes", fs::path("/data/Morvelin")},
      {"/data/Kivo Notes/", fs::path("/data/Morvelin")},
      {"/data/Kivo Notes Dev", std::nullopt},
      {"/data/kivo notes", std::nullopt},
      {"/data/Other", std::nullopt},
  };
  for (const auto& c : cases) {
    auto legacy = AppPaths::legacyLibrary(c.library);
    EXPECT_EQ(legacy ? std::optional(legacy->root) : std::nullopt, c.legacy) << c.library;
  }
  EXPECT_EQ(AppPaths::productionLibraryURLs("/data"),
            (std::vector<fs::path>{"/data/Kivo Notes", "/data/Morvelin"}));
}

TEST(AppPaths, SameFolderByIdentityWhenItExistsElseByNormalizedPath) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "Real");
  fs::create_directory_symlink(dir.path() / "Real", dir.path() / "Link");
  fs::create_directory(dir.path() / "REAL");
  EXPECT_TRUE(AppPaths::isSameFolder(dir.path() / "Real", dir.path() / "Link/"));
  EXPECT_TRUE(AppPaths::isSameFolder(dir.path() / "Real", dir.path() / "x" / ".." / "Real"));
  // Both exist and are distinct folders: identity decides, not spelling.
  EXPECT_FALSE(AppPaths::isSameFolder(dir.path() / "Real", dir.path() / "REAL"));
  // Missing folders fall back to the normalized path.
  EXPECT_TRUE(AppPaths::isSameFolder(dir.path() / "missing/", dir.path() / "MISSING"));
  EXPECT_TRUE(AppPaths::isSameFolder(dir.path() / "Caf\xC3\xA9", dir.path() / "Cafe\xCC\x81"));
  EXPECT_FALSE(AppPaths::isSameFolder(dir.path() / "missing", dir.path() / "missing2"));

  EXPECT_EQ(AppPaths::normalizedPath("/A/B//"), "/a/b");
  EXPECT_EQ(AppPaths::normalizedPath("/"), "/");

  fs::path library = dir.path() / "Kivo Notes";
  fs::create_directory(dir.path() / "Morvelin");
  EXPECT_TRUE(AppPaths::isLibraryOrLegacy(dir.path() / "Morvelin", library));
  EXPECT_TRUE(AppPaths::isLibraryOrLegacy(dir.path() / "kivo notes", library));
  EXPECT_FALSE(AppPaths::isLibraryOrLegacy(dir.path() / "Morvelin", dir.path() / "Kivo Notes Dev"));
}

TEST(AppPaths, ResolvingSymlinksFollowsDanglingAndRelativeLinksAndStopsOnLoops) {
  test::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "real" / "inner");
  fs::create_directory_symlink("real", d / "relative");                 // relative target
  fs::create_directory_symlink(d / "relative" / "inner", d / "chain");  // through another link
  fs::create_symlink(d / "missing" / "lib", d / "dangling");
  fs::create_symlink("../up", d / "real" / "parent");  // ".." applies after resolution
  fs::create_symlink("loop", d / "loop");
  struct Case {
    fs::path input;
    fs::path expected;
  } cases[] = {
      {d / "relative" / "inner" / "", d / "real" / "inner"},
      {d / "chain" / "x", d / "real" / "inner" / "x"},
      {d / "dangling" / "Journal", d / "missing" / "lib" / "Journal"},
      {d / "real" / "parent", d / "up"},
      {d / "loop", d / "loop"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvingSymlinks(c.input), c.expected) << c.input;
}

TEST(AppPaths, DataAndCacheFoldersFollowXdgWithHomeFallback) {
  struct Case {
    Environment environment;
    fs::path data;
    fs::path caches;
  } cases[] = {
      {{{"HOME", "/home/ada"}}, "/home/ada/.local/share", "/home/ada/.cache"},
      {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/xdg/data/"}, {"XDG_CACHE_HOME", "/xdg/cache"}},
       "/xdg/data",
       "/xdg/cache"},
      // Relative or empty XDG values are ignored, as the base directory rules say.
      {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}},
       "/home/ada/.local/share",
       "/home/ada/.cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppPaths::applicationSupportURL(c.environment), c.data);
    EXPECT_EQ(AppPaths::cachesURL(c.environment), c.caches);
  }
  EXPECT_EQ(AppPaths::libraryURL("/xdg/data", AppIdentity::dev), "/xdg/data/Kivo Notes Dev");
  EXPECT_EQ(AppPaths::libraryURL("/xdg/data", AppIdentity::production), "/xdg/data/Kivo Notes");
}

TEST(AppPaths, ExpandOverride) {
  const fs::path home = "/home/ada";
  struct Case {
    const char* text;
    fs::path expected;
  } accepted[] = {
      {"~", "/home/ada"},
      {"~/", "/home/ada"},
      {"~/Notes", "/home/ada/Notes"},
      {"~//Notes/", "/home/ada/Notes"},
      {"  /srv/notes/\n", "/srv/notes"},
      {"/srv/./a/../notes", "/srv/notes"},
  };
  for (const auto& c : accepted)
    EXPECT_EQ(AppPaths::expandOverride(c.text, "--data-dir", home), c.expected) << c.text;

  struct Refusal {
    const char* text;
    DataDirectoryError error;
  } refused[] = {
      {"notes", {Kind::notAbsolute, "notes"}},
      {" notes ", {Kind::notAbsolute, " notes "}},
      {"~bob/notes", {Kind::notAbsolute, "~bob/notes"}},
      {"", {Kind::missingValue, "--data-dir"}},
      {" \t\n", {Kind::missingValue, "--data-dir"}},
  };
  for (const auto& c : refused) {
    try {
      AppPaths::expandOverride(c.text, "--data-dir", home);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DataDirectoryError& error) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

TEST(AppSocket, SocketPathMovesToTheCacheWhenTooLongForAnAddress) {
  EXPECT_EQ(AppSocket::socketPath("/data/Kivo Notes/", "/cache"), "/data/Kivo Notes/app.sock");
  EXPECT_EQ(AppSocket::lockPath("/data/Kivo Notes/app.sock"), "/data/Kivo Notes/app.sock.lock");
  // 104 bytes with "/app.sock" appended: one byte too many for the in-folder socket.
  const std::string longLibrary = "/tmp/" + std::string(120, 'a');
  EXPECT_EQ(AppSocket::socketPath(longLibrary, "/cache"),
            "/cache/com.saltfernstudio.morvelin/sockets/1faaa65a48595e7e.sock");
  const std::string edge = "/" + std::string(103 - 1 - 9, 'b');  // "/bbb…/app.sock" is 103 bytes
  EXPECT_EQ(AppSocket::socketPath(edge, "/cache"), fs::path(edge) / "app.sock");
  EXPECT_EQ(AppSocket::socketPath(edge + "b", "/cache").parent_path(),
            "/cache/com.saltfernstudio.morvelin/sockets");
}

TEST(ExclusiveRename, RefusesAnExistingTargetWithEexist) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "old");
  fs::create_directory(dir.path() / "taken");
  errno = 0;
  EXPECT_EQ(exclusiveRename((dir.path() / "old").native(), (dir.path() / "taken").native()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(exclusiveRename((dir.path() / "old").native(), (dir.path() / "new").native()), 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
  EXPECT_FALSE(fs::exists(dir.path() / "old"));
}
