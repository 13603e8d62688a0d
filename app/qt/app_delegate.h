#pragma once

#include <QObject>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment/app_environment.h"
#include "foundation/app_paths.h"
#include "qt/desktop_services.h"
#include "qt/qt_main_executor.h"
#include "vault/background_worker.h"

namespace kivo {

// Starts and stops the application process: resolves the library, composes the environment
// and, when the user quits or the session ends, commits what was typed before the loop ends.
class AppDelegate final : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(std::vector<std::string> arguments, QObject* parent = nullptr);
  ~AppDelegate() override;

  AppEnvironment* environment() const noexcept { return environment_.get(); }
  // Why the library did not open, when it did not.
  const std::optional<std::string>& startupError() const noexcept { return startupError_; }
  bool refusesToLaunch() const noexcept { return dataDirectoryError_.has_value(); }
  // The text shown to the user when the library location is unusable.
  std::string refusalText() const;

  // The quit steps; runs once however many signals ask.
  void quit();

 private:
  void openLibrary(const std::vector<std::string>& arguments);
  // Whether the library's log folder was there to take the log.
  bool logToLibrary(const AppPaths& paths);

  QtMainExecutor main_;
  ThreadWorker worker_;
  std::shared_ptr<PortalAppearance> appearance_;
  std::shared_ptr<InertNotificationCenterClient> notificationCenter_;
  std::unique_ptr<ClipboardChangeCounter> clipboard_;
  std::unique_ptr<InputIdleTracker> idle_;
  std::unique_ptr<DesktopLifecycleSource> vaultLifecycle_;
  std::unique_ptr<DesktopLifecycleSource> lockLifecycle_;
  std::unique_ptr<AppEnvironment> environment_;
  std::optional<DataDirectoryError> dataDirectoryError_;
  std::optional<std::string> startupError_;
  bool quitting_ = false;
};

}  // namespace kivo
