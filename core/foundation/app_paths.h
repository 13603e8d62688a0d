#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/app_socket.h"
#include "foundation/error.h"
#include "foundation/legacy_library_move.h"

namespace kivo {

struct LaunchContext;

// Process environment as the launch sees it (variable name to value).
using Environment = std::map<std::string, std::string>;

// Every problem with where the library lives; what() is the sentence shown to the user.
class DataDirectoryError : public Error {
 public:
  enum class Kind {
    missingValue,
    notAbsolute,
    notADirectory,
    isTheRealLibrary,
    libraryVanished,
    testMayNotUseRealLibrary,
    devBuildMayNotUseProductionLibrary,
  };

  DataDirectoryError(Kind kind, std::string value);
  Kind kind() const noexcept { return kind_; }
  // The option or variable name for missingValue, otherwise the path or override text.
  const std::string& value() const noexcept { return value_; }
  bool operator==(const DataDirectoryError& other) const {
    return kind_ == other.kind_ && value_ == other.value_;
  }

 private:
  Kind kind_;
  std::string value_;
};

// Names the library folder and everything inside it; derives, never touches the disk unless asked.
//
// Symbolic links inside the library are refused, never followed: the folders below the library
// folder (Attachments, Journal and the others of the layout, and every note's folder in them)
// must be folders themselves. createDirectories refuses a layout folder that is a link, and
// every operation that lists, creates, moves or deletes below one first checks the way down
// with firstSymbolicLink, so no file outside the library is written, cut or removed through a
// link planted inside it. The library folder itself may be a link (a library kept on another
// disk): it is only the prefix of every path and is never checked.
struct AppPaths {
  std::filesystem::path root;

  bool operator==(const AppPaths&) const = default;

  static constexpr std::string_view folderName = "Kivo Notes";
  static constexpr std::string_view developmentFolderName = "Kivo Notes Dev";
  static constexpr std::string_view legacyFolderName = "Morvelin";
  static constexpr std::string_view databaseFileName = "Morvelin.sqlite";
  static constexpr std::string_view dataDirectoryArgument = "--data-dir";
  static constexpr std::string_view dataDirectoryEnvironmentKey = "KIVONOTES_DATA_DIR";
  static constexpr std::string_view legacyDataDirectoryEnvironmentKey = "MORVELIN_DATA_DIR";
  static constexpr std::string_view testRunEnvironmentKey = "KIVONOTES_TEST_RUN";
  static constexpr std::string_view activeRecoverySelectionName = ".active-recovery-library.json";
  static constexpr std::string_view preparedRecoverySelectionName =
      ".prepared-recovery-library.json";

  std::filesystem::path databaseURL() const { return root / databaseFileName; }
  std::filesystem::path attachmentsURL() const { return root / "Attachments"; }
  std::filesystem::path journalURL() const { return root / "Journal"; }
  std::filesystem::path thumbnailsURL() const { return root / "Thumbnails"; }
  std::filesystem::path backupsURL() const { return root / "Backups"; }
  std::filesystem::path logsURL() const { return root / "Logs"; }
  std::filesystem::path recordingsURL() const { return root / "Recordings"; }

  // Creates Attachments (and the library folder itself), Journal, Backups, Logs, Recordings.
  // Throws FileError for the first folder that cannot be made or is a symbolic link (ELOOP);
  // earlier ones stay.
  void createDirectories() const;

  // The user's home folder: $HOME when absolute, else the password database.
  static std::filesystem::path homeDirectory();
  static std::filesystem::path homeDirectory(const Environment& environment);
  // $XDG_DATA_HOME, default ~/.local/share.
  static std::filesystem::path applicationSupportURL();
  static std::filesystem::path applicationSupportURL(const Environment& environment);
  // $XDG_CACHE_HOME, default ~/.cache.
  static std::filesystem::path cachesURL();
  static std::filesystem::path cachesURL(const Environment& environment);

  static std::filesystem::path defaultLibraryURL();
  static std::filesystem::path libraryURL(const std::filesystem::path& base, AppIdentity identity);
  // The older versions' folder beside a library named exactly "Kivo Notes"; none otherwise.
  static std::optional<AppPaths> legacyLibrary(const std::filesystem::path& library);
  // "Kivo Notes" and "Morvelin" in the given data folder.
  static std::vector<std::filesystem::path> productionLibraryURLs(
      const std::filesystem::path& applicationSupport);

  static std::string normalizedPath(const std::filesystem::path& path);
  // Identity of an existing file system object (device and inode), links followed.
  static std::optional<std::pair<dev_t, ino_t>> fileResourceIdentifier(
      const std::filesystem::path& path);
  static bool isSameFolder(const std::filesystem::path& a, const std::filesystem::path& b);
  static bool isLibraryOrLegacy(const std::filesystem::path& candidate,
                                const std::filesystem::path& library);

  // Override text to a folder; throws missingValue (naming `source`) or notAbsolute.
  static std::filesystem::path expandOverride(const std::string& text, const std::string& source,
                                              const std::filesystem::path& home);

  // Whether this process is a test run (KIVONOTES_TEST_RUN=1).
  static bool isTestRun();
  static bool isTestRun(const Environment& environment);

  // The folder the tools open: the launch rules without the legacy move.
  static AppPaths resolveLibrary(const LaunchContext& context);

  // Legacy folder move: renames "Morvelin" to "Kivo Notes" when that is safe. Never throws.
  static LegacyLibraryMove moveLegacyLibrary(const std::filesystem::path& newLibrary,
                                             const RenameFunction& rename,
                                             const LockWait& wait = sleepForLockRetry);
  // Probes the app-socket lock of a library folder.
  static SocketLockProbe acquireSocketLock(const std::filesystem::path& folder,
                                           const LockWait& wait = sleepForLockRetry);
  static AppPaths pathsAfterMove(const std::filesystem::path& newLibrary,
                                 const LegacyLibraryMove& move);
};

// Standardized form of an absolute path: "." and ".." removed, no trailing "/" (links kept).
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// The path with every symbolic link in it replaced by its target, dangling links included, then
// standardized. Missing components are kept as they are.
std::filesystem::path resolvingSymlinks(const std::filesystem::path& path);

// The first symbolic link among the components of `path` below `base` (`base` itself is not
// examined), lstat'ed from the top down; nothing when there is none. A missing component ends
// the walk: what does not exist yet is no link. `path` must lie below `base`.
std::optional<std::filesystem::path> firstSymbolicLink(const std::filesystem::path& base,
                                                       const std::filesystem::path& path);

// The process environment as a map.
Environment processEnvironment();

}  // namespace kivo
