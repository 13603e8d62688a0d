#pragma once

#include <set>
#include <string>
#include <vector>

#include "backuppackage/backup_package.h"
#include "db/app_database.h"
#include "sync/sync_run_summary.h"

namespace kivo {

// Which locks and unlocks a sync start could not finish stayed unfinished since the start
// before, each with what keeps it: a wait as short as an edit being saved is not told. Both
// syncs keep one across their runs; touched by one run at a time.
class UnfinishedTransitionWatch {
 public:
  std::vector<SyncUnfinishedTransition> note(
      const std::vector<BackupPackage::UnfinishedTransition>& unfinished);
  // Those of `told` that an apply did not finish meanwhile.
  static void dropFinished(std::vector<SyncUnfinishedTransition>& told,
                           const AppDatabase& database);

 private:
  std::set<std::string> before_;
};

}  // namespace kivo
