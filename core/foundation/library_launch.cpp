#include "foundation/library_launch.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/sync_recovery_library.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

using Kind = DataDirectoryError::Kind;

struct Override {
  std::string text;
  std::string source;
};

std::optional<Override> findOverride(const LaunchContext& context) {
  const std::string argument(AppPaths::dataDirectoryArgument);
  const std::string prefix = argument + "=";
  std::optional<std::string> value;
  const auto& args = context.arguments;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == argument) {
      if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
        throw DataDirectoryError(Kind::missingValue, argument);
      value = args[++i];
    } else if (args[i].starts_with(prefix)) {
      value = args[i].substr(prefix.size());
    }
  }
  if (value) return Override{*value, argument};
  for (std::string_view key :
       {AppPaths::dataDirectoryEnvironmentKey, AppPaths::legacyDataDirectoryEnvironmentKey}) {
    if (auto it = context.environment.find(std::string(key)); it != context.environment.end())
      return Override{it->second, std::string(key)};
  }
  return std::nullopt;
}

// Path for the inside/contains test: links resolved, standardized, NFC and lower case.
std::string comparablePath(const fs::path& path) {
  return AppPaths::normalizedPath(resolvingSymlinks(path));
}

// Whether `path` lies strictly inside `folder` (both comparable paths). The root folder ends
// in "/" already: it contains every other path.
bool liesInside(const std::string& path, const std::string& folder) {
  if (folder.ends_with('/')) return path.size() > folder.size() && path.starts_with(folder);
  return path.starts_with(folder + "/");
}

bool overlaps(const fs::path& candidate, const fs::path& real) {
  if (AppPaths::isSameFolder(candidate, real)) return true;
  std::string c = comparablePath(candidate);
  std::string r = comparablePath(real);
  return liesInside(c, r) || liesInside(r, c);
}

bool isTestRun(const LaunchContext& context) { return context.isTestRun && context.isTestRun(); }

std::vector<fs::path> testRunRealFolders(const LaunchContext& context) {
  auto folders = AppPaths::productionLibraryURLs(context.applicationSupport);
  folders.push_back(context.applicationSupport / AppPaths::developmentFolderName);
  return folders;
}

[[noreturn]] void refuseDevBuild(const std::string& payload) {
  Log::of("library").fault("refusing: a dev build asked for the production library");
  throw DataDirectoryError(Kind::devBuildMayNotUseProductionLibrary, payload);
}

void checkDevBuild(const LaunchContext& context, const fs::path& candidate,
                   const std::string& payload) {
  if (context.identity != AppIdentity::dev) return;
  for (const auto& production : AppPaths::productionLibraryURLs(context.applicationSupport))
    if (overlaps(candidate, production)) refuseDevBuild(payload);
}

// A named folder follows no selection; but the recovery library its origin has selected is the
// library that origin's launches open, and it syncs as they would, under its own namespace. A
// folder whose recovery files do not check out opens without sync.
SyncLaunchPolicy overridePolicy(const fs::path& folder) {
  try {
    if (!SyncRecoveryLibrary::recoveryID(AppPaths{folder})) return SyncLaunchPolicy::localOnly;
    if (AppPaths::isSameFolder(SyncRecoveryLibrary::activeLibrary(AppPaths{folder}).root, folder))
      return SyncLaunchPolicy::enabled;
  } catch (const std::exception& error) {
    Log::of("library").notice(std::string("the named folder opens without sync: ") + error.what());
  }
  return SyncLaunchPolicy::localOnly;
}

LibraryLaunch resolveOverride(const LaunchContext& context, const Override& override) {
  const fs::path candidate = AppPaths::expandOverride(override.text, override.source, context.home);
  checkDevBuild(context, candidate, override.text);
  if (isTestRun(context)) {
    for (const auto& real : testRunRealFolders(context)) {
      if (overlaps(candidate, real)) {
        Log::of("library").fault("refusing: a test run named the real library as its override");
        throw DataDirectoryError(Kind::testMayNotUseRealLibrary, override.text);
      }
    }
  }
  if (!isDirectoryFollowingLinks(candidate))
    throw DataDirectoryError(Kind::notADirectory, override.text);
  std::vector<fs::path> realLibrary{context.defaultLibrary};
  if (auto legacy = AppPaths::legacyLibrary(context.defaultLibrary))
    realLibrary.push_back(legacy->root);
  for (const auto& real : realLibrary)
    if (overlaps(candidate, real)) throw DataDirectoryError(Kind::isTheRealLibrary, override.text);
  return LibraryLaunch{AppPaths{candidate}, overridePolicy(candidate),
                       LegacyLibraryMove::of(LegacyLibraryMove::Kind::notNeeded), false};
}

bool libraryExistedAtStart(const LaunchContext& context, const fs::path& defaultFolder) {
  if (context.identity == AppIdentity::dev &&
      defaultFolder.filename() == AppPaths::developmentFolderName)
    return pathExistsNoFollow(defaultFolder);
  auto legacy = AppPaths::legacyLibrary(defaultFolder);
  if (!legacy) return false;
  return pathExistsNoFollow(defaultFolder) || isDirectoryFollowingLinks(legacy->root);
}

LibraryLaunch resolveDefault(const LaunchContext& context, bool moveLegacyFolder,
                             const RenameFunction& rename) {
  const fs::path defaultFolder = standardizedPath(context.defaultLibrary);
  checkDevBuild(context, defaultFolder, defaultFolder.string());
  if (isTestRun(context)) {
    std::vector<fs::path> candidates{defaultFolder};
    if (auto legacy = AppPaths::legacyLibrary(defaultFolder)) candidates.push_back(legacy->root);
    for (const auto& candidate : candidates) {
      for (const auto& real : testRunRealFolders(context)) {
        if (AppPaths::isSameFolder(candidate, real)) {
          Log::of("library").fault("refusing: a test run asked for the real library");
          throw DataDirectoryError(Kind::testMayNotUseRealLibrary, candidate.string());
        }
      }
    }
  }
  const bool existed = libraryExistedAtStart(context, defaultFolder);
  LegacyLibraryMove move = LegacyLibraryMove::of(LegacyLibraryMove::Kind::notNeeded);
  if (moveLegacyFolder) move = AppPaths::moveLegacyLibrary(defaultFolder, rename, context.lockWait);
  AppPaths chosen = AppPaths::pathsAfterMove(defaultFolder, move);
  AppPaths opened = SyncRecoveryLibrary::activeLibrary(chosen);
  if (existed && !pathExistsNoFollow(opened.root)) {
    Log::of("library").fault("refusing to launch: the library folder vanished during the launch");
    throw DataDirectoryError(Kind::libraryVanished, defaultFolder.string());
  }
  return LibraryLaunch{std::move(opened), SyncLaunchPolicy::enabled, move, !existed};
}

}  // namespace

LaunchContext LaunchContext::current(std::vector<std::string> arguments) {
  LaunchContext context;
  context.arguments = std::move(arguments);
  context.environment = processEnvironment();
  context.applicationSupport = AppPaths::applicationSupportURL(context.environment);
  context.identity = AppIdentity::current();
  context.defaultLibrary = AppPaths::libraryURL(context.applicationSupport, context.identity);
  context.isTestRun = [] { return AppPaths::isTestRun(); };
  context.home = AppPaths::homeDirectory(context.environment);
  return context;
}

LibraryLaunch LibraryLaunch::resolveForApp(const LaunchContext& context, bool moveLegacyFolder,
                                           const RenameFunction& rename) {
  if (auto override = findOverride(context)) return resolveOverride(context, *override);
  return resolveDefault(context, moveLegacyFolder, rename);
}

LibraryLaunch LibraryLaunch::resolveForTool(const LaunchContext& context, bool moveLegacyFolder) {
  return resolveForApp(context, moveLegacyFolder, exclusiveRename);
}

AppPaths AppPaths::resolveLibrary(const LaunchContext& context) {
  return LibraryLaunch::resolveForTool(context, false).paths;
}

}  // namespace kivo
