#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backup/library_backup.h"
#include "cloudsync/cloud_sync_library.h"
#include "environment/app_environment.h"

namespace kivo {

// The open library as iCloud sync sees it, over the application's environment. The coordinator
// calls it from its own threads; whatever touches the environment hops to the main thread and
// is Cancelled once `alive` (the controller's lifetime) expired.
class AppCloudSyncLibrary final : public CloudSyncLibrary {
 public:
  AppCloudSyncLibrary(AppEnvironment& environment, std::weak_ptr<void> alive);

  AppDatabase database() const override { return database_; }
  AppPaths paths() const override { return paths_; }
  SyncLaunchPolicy syncPolicy() const override { return policy_; }
  // Commits the open sessions, writes a dated backup and answers the id of the listed backup at
  // the same place; backupNotVerified when none is.
  std::string makeBackup() override;
  std::shared_ptr<SyncCommitCoordinator> commitCoordinator() override { return commits_; }
  void commitOpenSessions() override;
  CloudJournalRecoveryState journalRecoveryState() override;
  bool runAwaitingSyncKey(const std::function<bool()>& operation) override;
  void unlockNotes(const std::string& password) override;
  void allowSealedJournalMoveAside() override;

  // The recovery state of the environment's last journal recovery.
  static CloudJournalRecoveryState recoveryStateOf(
      const std::optional<JournalRecoveryCoordinator::KeyState>& keyState, bool uncommitted);
  // The id of the backup listed at `made`, compared as standardized paths.
  static std::string verifiedBackupId(const std::vector<LocalLibraryBackup>& listed,
                                      const std::filesystem::path& made);

 private:
  AppEnvironment& environment_;
  std::weak_ptr<void> alive_;
  AppDatabase database_;
  AppPaths paths_;
  SyncLaunchPolicy policy_;
  std::shared_ptr<SyncCommitCoordinator> commits_;
};

}  // namespace kivo
