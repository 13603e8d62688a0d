#include "cloudsyncui/app_cloud_sync_library.h"

#include "backup/library_backup.h"
#include "backuppackage/backup_package.h"
#include "clouddb/cloud_coordinator_error.h"
#include "foundation/error.h"
#include "syncui/main_thread_call.h"
#include "syncui/sync_services.h"
#include "syncui/vault_unlock.h"

namespace kivo {

AppCloudSyncLibrary::AppCloudSyncLibrary(AppEnvironment& environment, std::weak_ptr<void> alive)
    : environment_(environment),
      alive_(alive),
      database_(environment.database()),
      paths_(environment.paths()),
      policy_(environment.syncPolicy()),
      commits_(std::make_shared<EnvironmentCommitCoordinator>(environment, std::move(alive))) {}

std::string AppCloudSyncLibrary::verifiedBackupId(const std::vector<LocalLibraryBackup>& listed,
                                                  const std::filesystem::path& made) {
  const std::filesystem::path wanted = standardizedPath(std::filesystem::absolute(made));
  for (const LocalLibraryBackup& backup : listed) {
    if (standardizedPath(std::filesystem::absolute(backup.url)) == wanted) return backup.id;
  }
  // Another listed backup is not the one just written, so it cannot stand for it.
  throw CloudCoordinatorError(CloudCoordinatorError::Kind::backupNotVerified);
}

std::string AppCloudSyncLibrary::makeBackup() {
  commitOpenSessions();
  const LibraryBackup backups{database_, paths_};
  const std::filesystem::path made = BackupPackage(backups).createRolling();
  return verifiedBackupId(backups.localBackups(), made);
}

void AppCloudSyncLibrary::commitOpenSessions() {
  callOnMain(environment_.main(), alive_, [this] {
    if (environment_.syncClosed()) throw Cancelled();
    environment_.flushAllSessions();
  });
}

CloudJournalRecoveryState AppCloudSyncLibrary::recoveryStateOf(
    const std::optional<JournalRecoveryCoordinator::KeyState>& keyState, bool uncommitted) {
  if (!keyState) return uncommitted ? CloudJournalRecoveryState::blocked
                                    : CloudJournalRecoveryState::ready;
  return *keyState == JournalRecoveryCoordinator::KeyState::waitingForSyncKey
             ? CloudJournalRecoveryState::waitingForKey
             : CloudJournalRecoveryState::blocked;
}

CloudJournalRecoveryState AppCloudSyncLibrary::journalRecoveryState() {
  return callOnMain(environment_.main(), alive_, [this] {
    environment_.runJournalRecovery();
    return recoveryStateOf(environment_.journalKeyState(),
                           environment_.journalRecoveryUncommitted());
  });
}

bool AppCloudSyncLibrary::runAwaitingSyncKey(const std::function<bool()>& operation) {
  // The checks and the count in one main-thread turn, so that two callers cannot both pass.
  callOnMain(environment_.main(), alive_, [this] {
    if (environment_.operations().active() > 0) throw Cancelled();
    if (environment_.journalKeyState() != JournalRecoveryCoordinator::KeyState::waitingForSyncKey)
      throw Cancelled();
    environment_.operations().begin();
  });
  const auto end = [this] {
    try {
      callOnMain(environment_.main(), alive_, [this] { environment_.operations().end(); });
    } catch (const Cancelled&) {
      // The environment is going; nobody reads the count any more.
    }
  };
  bool result = false;
  try {
    result = operation();
  } catch (...) {
    end();
    throw;
  }
  end();
  return result;
}

void AppCloudSyncLibrary::unlockNotes(const std::string& password) {
  unlockVaultFromSync(environment_, alive_, password);
  callOnMain(environment_.main(), alive_, [this] { environment_.runJournalRecovery(); });
}

void AppCloudSyncLibrary::allowSealedJournalMoveAside() {
  callOnMain(environment_.main(), alive_, [this] {
    environment_.allowSealedJournalMoveAside();
    environment_.runJournalRecovery();
  });
}

}  // namespace kivo
