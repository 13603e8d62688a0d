#include <cstdint>
#include <string>

#include "clouddb/cloud_account_policy.h"
#include "clouddb/cloud_asset_pinner.h"
#include "clouddb/cloud_coordinator_error.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "sync/sync_account_detach.h"

namespace kivo {
namespace {

std::string verifiedBackup(CloudSyncLibrary& library) {
  std::string backup = library.makeBackup();
  if (backup.empty()) throw CloudCoordinatorError(CloudCoordinatorError::Kind::backupNotVerified);
  return backup;
}

// Unbinds the library, then removes the files the dropped rows named: only once the rows are
// gone, so a failed detach never leaves a row pointing at a missing file.
void detachFromICloud(CloudSyncLibrary& library, const std::string& backup) {
  const SyncAccountDetach::Result result =
      SyncAccountDetach::detach(library.database(), SyncBackend::cloudkit, backup);
  const AppPaths paths = library.paths();
  SyncAccountDetach::removeFiles(result, paths.root / CloudAssetPinner::folderName, paths.root);
}

}  // namespace

CloudSyncCoordinator::CopyDeletion CloudSyncCoordinator::deleteCloudCopy() {
  checkLibraryMaySync();
  acquireOwnerLock();
  CopyDeletion done = CopyDeletion::nothingDeleted;
  if (store_.readBackend() == SyncBackend::cloudkit) {
    const std::optional<std::string> userHash = library_.database().read(
        [](Connection& c) { return CloudAccountPolicy::readStoredUserHash(c); });
    if (userHash) {
      runExclusiveOperation([&] {
        const std::string backup = verifiedBackup(library_);
        requireCurrentAccount(*userHash);
        passStep("deleteCopy.beforeDelete");
        fence_->track([&](std::int64_t, std::stop_token) {
          try {
            gateway_.resetZones(*userHash);
          } catch (const CloudSyncError& error) {
            if (error.kind() != CloudSyncError::Kind::zoneNotFound) throw;
          }
        });
        passStep("deleteCopy.afterDelete");
        // Only the folder says whether the copy is gone: a zone reported missing may still hold
        // records, and another computer may have made the copy again meanwhile.
        const std::int64_t left = fence_->track(
            [&](std::int64_t, std::stop_token) { return gateway_.remainingRecordCount(); });
        if (left > 0) throw CloudCoordinatorError(CloudCoordinatorError::Kind::copyNotDeleted);
        detachFromICloud(library_, backup);
        done = CopyDeletion::deleted;
      });
    }
  }
  haltSession();
  return done;
}

void CloudSyncCoordinator::removeAccountKey() {
  haltSession();
  const CloudKeyLocalState local = keyState_.loadKeyState();
  if (!local.accountId) return;
  seeds_.removeSeed(*local.accountId);
}

void CloudSyncCoordinator::switchOff() {
  haltSession();
  if (store_.readBackend() != SyncBackend::cloudkit) return;
  detachFromICloud(library_, verifiedBackup(library_));
}

}  // namespace kivo
