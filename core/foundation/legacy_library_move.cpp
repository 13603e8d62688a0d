#include "foundation/legacy_library_move.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "foundation/app_paths.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {
namespace fs = std::filesystem;

SocketLockProbe AppPaths::acquireSocketLock(const fs::path& folder, const LockWait& wait) {
  fs::path socket = standardizedPath(folder) / AppSocket::kFileName;
  if (socket.native().size() > AppSocket::kMaxPathBytes) {
    SocketLockProbe probe;
    probe.kind = SocketLockProbe::Kind::failed;
    probe.reason = "the socket path is too long to find the lock";
    return probe;
  }
  return acquireSocketLockFile(AppSocket::lockPath(socket), wait);
}

LegacyLibraryMove AppPaths::moveLegacyLibrary(const fs::path& newLibrary,
                                              const RenameFunction& rename, const LockWait& wait) {
  using Kind = LegacyLibraryMove::Kind;
  auto legacy = legacyLibrary(newLibrary);
  if (!legacy) return LegacyLibraryMove::of(Kind::notNeeded);
  const fs::path oldFolder = legacy->root;
  const fs::path newFolder = standardizedPath(newLibrary);
  if (!isDirectoryFollowingLinks(oldFolder)) return LegacyLibraryMove::of(Kind::notNeeded);
  if (pathExistsNoFollow(newFolder)) {
    Log::of("library").notice(
        "library move skipped: both the old and the new library folder exist; opening the new one");
    return LegacyLibraryMove::of(Kind::newFolderExists);
  }

  SocketLockProbe probe = acquireSocketLock(oldFolder, wait);
  if (probe.kind == SocketLockProbe::Kind::busy) {
    Log::of("library").notice(
        "library move postponed: another instance holds the old folder's lock");
    return LegacyLibraryMove::of(Kind::keptBecauseAnotherInstanceRuns);
  }
  if (probe.kind == SocketLockProbe::Kind::failed) {
    Log::of("library").error("library move skipped: the old folder's lock is unusable (" +
                             probe.reason + ")");
    return LegacyLibraryMove::failed(probe.reason);
  }
  // Held until this function returns; the lock file travels with the folder.
  SocketLock lock = std::move(probe.lock);

  if (!isDirectoryFollowingLinks(oldFolder)) return LegacyLibraryMove::of(Kind::notNeeded);
  if (pathExistsNoFollow(newFolder)) return LegacyLibraryMove::of(Kind::newFolderExists);
  if (pathExistsNoFollow(oldFolder / activeRecoverySelectionName) ||
      pathExistsNoFollow(oldFolder / preparedRecoverySelectionName)) {
    Log::of("library").notice(
        "library move skipped: a sync recovery selection sits next to the old folder; keeping it");
    return LegacyLibraryMove::of(Kind::keptBecauseOfRecoverySelection);
  }

  errno = 0;
  if (rename(oldFolder.native(), newFolder.native()) == 0) {
    Log::of("library").notice("library folder moved from the old name to the new one");
    return LegacyLibraryMove::of(Kind::moved);
  }
  int error = errno;
  if (pathExistsNoFollow(newFolder)) {
    Log::of("library").notice("library move skipped: the new library folder appeared first");
    return LegacyLibraryMove::of(Kind::newFolderExists);
  }
  if (isDirectoryFollowingLinks(oldFolder)) {
    std::string reason = std::strerror(error);
    Log::of("library").error("library move failed (" + reason + "); keeping the old folder");
    return LegacyLibraryMove::failed(reason);
  }
  Log::of("library").notice("library move skipped: the old library folder is gone");
  return LegacyLibraryMove::of(Kind::notNeeded);
}

AppPaths AppPaths::pathsAfterMove(const fs::path& newLibrary, const LegacyLibraryMove& move) {
  using Kind = LegacyLibraryMove::Kind;
  AppPaths fresh{standardizedPath(newLibrary)};
  auto legacy = legacyLibrary(newLibrary);
  if (!legacy) return fresh;
  if (move.kind == Kind::moved || move.kind == Kind::newFolderExists) return fresh;
  if (isDirectoryFollowingLinks(legacy->root) && !pathExistsNoFollow(fresh.root)) return *legacy;
  return fresh;
}

}  // namespace kivo
