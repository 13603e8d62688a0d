#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "db/observation_token.h"
#include "foundation/main_executor.h"
#include "updates/update_checker.h"

namespace kivo {

// What the update alert says, from a check's outcome.
struct UpdateAlertContent {
  std::string title;
  std::string message;
  std::optional<std::string> downloadPage;
  bool operator==(const UpdateAlertContent&) const = default;

  UpdateAlertContent(const UpdateOutcome& outcome, std::string_view domain);
  UpdateAlertContent(std::string title, std::string message,
                     std::optional<std::string> downloadPage)
      : title(std::move(title)),
        message(std::move(message)),
        downloadPage(std::move(downloadPage)) {}
};

// Runs the update check when the user asks, one at a time, and shows its outcome. The check
// runs on a worker thread; everything else happens on the main thread.
class UpdatesController {
 public:
  static constexpr std::string_view installedVersionKey = "KIVONOTES_Version";

  UpdatesController(MainExecutor& main, UpdateChecker checker,
                    std::optional<std::string> installedVersion);
  // The build's own settings and version, the live fetcher, the desktop's alert.
  static std::unique_ptr<UpdatesController> fromInformation(
      MainExecutor& main, const std::optional<nlohmann::json>& information);
  // Waits for a check still running; its outcome is dropped.
  ~UpdatesController();
  UpdatesController(const UpdatesController&) = delete;
  UpdatesController& operator=(const UpdatesController&) = delete;

  // The key's text with white space but line breaks trimmed; none when missing or not text.
  static std::optional<std::string> readInstalledVersion(
      const std::optional<nlohmann::json>& information);

  bool isChecking() const noexcept { return isChecking_; }
  const UpdateChecker& checker() const noexcept { return checker_; }
  const std::optional<std::string>& installedVersion() const noexcept { return installedVersion_; }

  // Returns at once; a call while a check runs does nothing.
  void checkForUpdates();

  // Shows the content; true when the user chose to open the download page.
  std::function<bool(const UpdateAlertContent&)> prompt;
  std::function<void(const std::string& url)> openURL;
  // Called on the main thread whenever isChecking changes.
  ObservationToken observeChecking(std::function<void()> observer);

 private:
  void finish(const UpdateOutcome& outcome);
  void setChecking(bool checking);

  MainExecutor& main_;
  UpdateChecker checker_;
  std::optional<std::string> installedVersion_;
  bool isChecking_ = false;
  std::map<int, std::function<void()>> observers_;
  int nextObserver_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread worker_;
};

// The Help menu's "Check for Updates…" item, disabled while a check runs.
struct UpdateCommands {
  static constexpr const char* title = "Check for Updates…";
  UpdatesController& controller;
  bool isDisabled() const noexcept { return controller.isChecking(); }
  void perform() const { controller.checkForUpdates(); }
};

}  // namespace kivo
