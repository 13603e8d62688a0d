#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/app_paths.h"
#include "foundation/app_socket.h"
#include "foundation/legacy_library_move.h"

namespace kivo {

enum class SyncLaunchPolicy { enabled, localOnly };

// Everything the launch decision reads; tests fill it with a fake home and data folder.
struct LaunchContext {
  std::vector<std::string> arguments;  // the program path first
  Environment environment;
  std::filesystem::path defaultLibrary;
  AppIdentity identity = AppIdentity::production;
  std::function<bool()> isTestRun;
  std::filesystem::path applicationSupport;
  std::filesystem::path home;
  LockWait lockWait = sleepForLockRetry;

  // This process: its arguments and environment, the default library of this build.
  static LaunchContext current(std::vector<std::string> arguments);
};

// Which library a process opens, decided once at start.
struct LibraryLaunch {
  AppPaths paths;
  SyncLaunchPolicy syncPolicy = SyncLaunchPolicy::enabled;
  LegacyLibraryMove legacyMove;
  bool createsLibraryFolder = false;

  bool operator==(const LibraryLaunch&) const = default;

  // The application's resolution; `rename` must refuse to replace an existing folder.
  // Throws DataDirectoryError, or the recovery-library lookup's errors unchanged.
  static LibraryLaunch resolveForApp(const LaunchContext& context, bool moveLegacyFolder,
                                     const RenameFunction& rename);
  // The same rules with the built-in exclusive rename.
  static LibraryLaunch resolveForTool(const LaunchContext& context, bool moveLegacyFolder);
};

}  // namespace kivo
