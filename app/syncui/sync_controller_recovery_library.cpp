// The controller's side of recovery libraries: making the verified copy, and the relaunches that
// open it and leave it again.
#include <filesystem>
#include <utility>

#include "backuppackage/backup_package.h"
#include "foundation/log.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {

using namespace sync_controller_support;
namespace t = sync_settings_texts;

std::optional<PreparedRecoveryLibrary> SyncController::readPreparedRecoveryLibrary(
    const AppPaths& library) {
  try {
    return SyncRecoveryLibrary::preparedLibrary(library);
  } catch (const std::exception& error) {
    // Opening the copy then refuses; the library itself syncs as before.
    syncLog().error(std::string("the prepared recovery library was not read: ") + error.what());
    return std::nullopt;
  }
}

void SyncController::createRecoveryLibrary(std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_) {
    if (done) done();
    return;
  }
  setPaused(true);
  runAction([this] { performCreateRecoveryLibrary(); }, std::move(done));
}

void SyncController::performCreateRecoveryLibrary() {
  const AppPaths paths = callOnMain(main_, alive_, [&] {
    if (environment_.syncClosed()) throw Cancelled();
    // The backup holds what the editors show.
    environment_.flushAllSessions();
    return environment_.paths();
  });
  const std::filesystem::path backup =
      BackupPackage(LibraryBackup{environment_.database(), paths}).createRolling();
  PreparedRecoveryLibrary prepared = RecoveryLibraries::create(paths, backup, recoveryCopyOptions);
  callOnMain(main_, alive_, [&] {
    preparedRecoveryLibrary_ = std::move(prepared);
    assign(status_, std::string(t::kRecoveryLibraryReady), Property::status);
  });
}

void SyncController::openRecoveryLibrary(std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_ || !preparedRecoveryLibrary_) {
    if (done) done();
    return;
  }
  const PreparedRecoveryLibrary prepared = *preparedRecoveryLibrary_;
  // The original waits, paused, until the user returns to it.
  setPaused(true);
  checkThenRelaunch(
      [prepared] {
        RecoveryLibraries::select(prepared);
        // A launch of the default library follows the selection by itself; a named origin
        // would open as named, so the copy is named instead.
        return relaunchArguments(prepared.base).empty() ? prepared.base : prepared.paths;
      },
      std::move(done));
}

void SyncController::returnToOriginalLibrary(std::function<void()> done) {
  if (policy_ != SyncLaunchPolicy::enabled || !available_ || busy_) {
    if (done) done();
    return;
  }
  setPaused(true);
  const AppPaths library = environment_.paths();
  checkThenRelaunch(
      [library] {
        const AppPaths origin = SyncRecoveryLibrary::originLibrary(library);
        RecoveryLibraries::returnToOrigin(library);
        return origin;
      },
      std::move(done));
}

void SyncController::checkThenRelaunch(std::function<AppPaths()> check,
                                       std::function<void()> done) {
  // The check opens and reads a library's database, which a large library makes slow: on the
  // controller's thread, the relaunch back on the main thread.
  runAction(
      [this, check = std::move(check)] {
        std::optional<std::string> failure;
        std::optional<AppPaths> target;
        try {
          target = check();
        } catch (const std::exception& error) {
          failure = error.what();
        }
        callOnMain(main_, alive_, [&] {
          try {
            if (target) relaunch(*target);
          } catch (const std::exception& error) {
            failure = error.what();
          }
          if (failure) assign(errorMessage_, failure, Property::errorMessage);
        });
      },
      std::move(done));
}

std::vector<std::string> SyncController::relaunchArguments(const AppPaths& library) {
  const std::filesystem::path defaultFolder = AppPaths::defaultLibraryURL();
  if (AppPaths::isSameFolder(library.root, defaultFolder)) return {};
  if (const auto legacy = AppPaths::legacyLibrary(defaultFolder);
      legacy && AppPaths::isSameFolder(library.root, legacy->root))
    return {};
  return {std::string(AppPaths::dataDirectoryArgument), library.root.string()};
}

void SyncController::relaunch(const AppPaths& library) {
  if (!launchApplication) throw Cancelled();
  launchApplication(relaunchArguments(library));
  syncLog().notice("started again on " + library.root.string());
  if (quitApplication) quitApplication();
}

}  // namespace kivo
