#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "environment/app_environment.h"

namespace kivo {

// The environment's state that only its own work changes, set directly so that a test starts
// from the state it needs: a launch that moved journals aside, a restore under way, a capture
// waiting for its window.
class AppEnvironmentTestAccess {
 public:
  explicit AppEnvironmentTestAccess(AppEnvironment& environment) : environment_(environment) {}

  std::function<void()>& dailyBackupTask() { return environment_.dailyBackupTask_; }
  std::optional<std::string>& dailyBackupFailure() { return environment_.dailyBackupFailure_; }
  bool& editsFrozen() { return environment_.editsFrozen_; }
  std::vector<std::function<void()>>& noteLockStateHandlers() {
    return environment_.noteLockStateHandlers_;
  }
  std::vector<std::filesystem::path>& journalsMovedAsideAtLaunch() {
    return environment_.journalsMovedAsideAtLaunch_;
  }
  std::vector<std::string>& variantRetryNoteIDs() { return environment_.variantRetryNoteIDs_; }
  std::vector<std::string>& markerMoveNames() { return environment_.markerMoveNames_; }
  std::optional<JournalRecoveryCoordinator::KeyState>& journalKeyState() {
    return environment_.journalKeyState_;
  }
  std::set<std::string>& unrecordedOpens() { return environment_.unrecordedOpens_; }
  std::set<std::string>& capturesAwaitingAWindow() {
    return environment_.capturesAwaitingAWindow_;
  }

 private:
  AppEnvironment& environment_;
};

}  // namespace kivo
