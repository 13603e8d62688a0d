#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "diagnostics/diagnostics_collector.h"
#include "diagnostics/hang_watchdog.h"
#include "diagnostics/system_diagnostics_source.h"

namespace kivo {

// The application's side of local diagnostic reports: collects what the source delivers into
// the store off the main thread, shows the folder and copies a summary. Main thread only.
class DiagnosticsController {
 public:
  struct Parts {
    DiagnosticsStore store{DiagnosticsLocation::defaultFolder(), DiagnosticsRetention::standard};
    std::shared_ptr<DiagnosticsSource> source;
    std::string appName;
    std::string appVersion;
    std::string osVersion;
    std::function<void(const std::filesystem::path&)> openFolder;
    std::function<void(const std::string&)> copyText;
    // Starts the hang watchdog with the main loop's post; none leaves hangs unwatched.
    std::function<std::unique_ptr<HangWatchdog>(HangWatchdog::OnHang)> makeWatchdog;
  };

  explicit DiagnosticsController(Parts parts);
  ~DiagnosticsController();
  DiagnosticsController(const DiagnosticsController&) = delete;
  DiagnosticsController& operator=(const DiagnosticsController&) = delete;

  // The application's controller; none when the delegate made none (under a test host).
  static DiagnosticsController*& current();

  // "1.4 (212)" from the information file's version keys; "unknown" without a version.
  static std::string versionText(const std::optional<nlohmann::json>& information);
  static DiagnosticsVersions versions(const std::optional<nlohmann::json>& information);

  // Starts collecting; only the first call does anything.
  void start();
  bool isStarted() const noexcept { return started_; }
  // Creates the folder (0700) when it is missing, then opens it in the file manager.
  void showReportsInFiles();
  // The summary of the stored reports, read now, on the clipboard.
  void copySummary();
  std::string summaryText() const;

  const DiagnosticsStore& store() const noexcept { return parts_.store; }
  const std::string& appName() const noexcept { return parts_.appName; }
  const std::string& appVersion() const noexcept { return parts_.appVersion; }

 private:
  Parts parts_;
  bool started_ = false;
  std::shared_ptr<DiagnosticsBatches> stream_;
  std::thread collector_;
  std::unique_ptr<HangWatchdog> watchdog_;
};

}  // namespace kivo
