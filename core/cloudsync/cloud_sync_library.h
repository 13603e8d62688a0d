#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/library_launch.h"
#include "sync/sync_commit_coordinator.h"

namespace kivo {

// Whether journal recovery lets iCloud sync go on.
enum class CloudJournalRecoveryState { ready, waitingForKey, blocked };

// The open library as iCloud sync sees it; the application implements it over its environment.
// The last five run on the main thread in the application; the coordinator waits for them.
class CloudSyncLibrary {
 public:
  virtual ~CloudSyncLibrary() = default;

  virtual AppDatabase database() const = 0;
  virtual AppPaths paths() const = 0;
  virtual SyncLaunchPolicy syncPolicy() const = 0;
  // The id of a new backup as the library's backup list shows it; CloudCoordinatorError
  // backupNotVerified when it is not listed.
  virtual std::string makeBackup() = 0;
  // Opens the notes key with the password and forgets it at once; throws what unlocking throws
  // (passwordNotSet, a wrong password).
  virtual void checkNotePassword(const std::string& password);
  virtual bool hasNotePassword();
  virtual std::shared_ptr<SyncCommitCoordinator> commitCoordinator() = 0;
  // Commits every open editing session; Cancelled once the application closed sync.
  virtual void commitOpenSessions() = 0;
  virtual CloudJournalRecoveryState journalRecoveryState() = 0;
  // Runs `operation` while holding the library's operation gate; Cancelled while another
  // library-wide operation runs.
  virtual bool runAwaitingSyncKey(const std::function<bool()>& operation) = 0;
  virtual void unlockNotes(const std::string& password) = 0;
  virtual void allowSealedJournalMoveAside() = 0;
};

}  // namespace kivo
