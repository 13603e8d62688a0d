#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "importing/file_importer.h"
#include "importui/import_service.h"

namespace kivo {

// Files opened with the application (from the file manager, or as arguments of a launch, also
// of a later one): queued from the first moment, imported as notes one batch at a time in the
// background once a target is attached, never while the application is locked or another
// library-wide operation runs, and the last note made is shown. Main thread only.
class OpenFilesHandler {
 public:
  struct Target {
    std::shared_ptr<ImportService> service;
    std::function<bool()> isLocked;
    std::function<bool()> isBusy;
    std::function<void()> beginOperation;
    std::function<void()> endOperation;
    std::function<void()> prepare;
    std::function<void()> didImport;
    std::function<bool(const std::string& noteId)> show;
    // Tells of skipped or failed files; the next batch waits until `closed` is called.
    std::function<void(const ImportSummary&, std::function<void()> closed)> report;
  };

  static constexpr std::size_t maxPending = 200;
  static constexpr auto duplicateWindow = std::chrono::seconds(1);
  static constexpr std::size_t maxReportLines = 6;

  OpenFilesHandler(MainExecutor& main, Clock& clock);
  ~OpenFilesHandler();
  OpenFilesHandler(const OpenFilesHandler&) = delete;
  OpenFilesHandler& operator=(const OpenFilesHandler&) = delete;

  // "file://" URIs (or absolute paths) in the order given; anything else is skipped.
  void open(const std::vector<std::string>& urls);
  void setTarget(Target target);
  // The application starts to lock: the running batch stops before its next file.
  void cancelRunningBatch();
  // Starts a batch when one may run.
  void drain();

  // The headline, at most six error and warning lines, and "… and 3 more." for the rest.
  static std::string reportText(const ImportSummary& summary);

  Clock::Duration busyRetryInterval = std::chrono::seconds(1);
  // Runs a batch off the main thread; throws when no thread can be made.
  std::function<void(std::function<void()>)> startWorker = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
  const std::vector<std::filesystem::path>& pending() const noexcept { return pending_; }
  bool isRunning() const noexcept { return isRunning_; }
  bool isAttached() const noexcept { return target_.has_value(); }

 private:
  struct Outcome {
    FileImportReport report;
    std::vector<std::filesystem::path> remaining;
  };
  static Outcome importBatch(const std::vector<std::filesystem::path>& batch,
                             ImportService& service, const std::shared_ptr<CancelFlag>& flag);
  void finish(Outcome outcome);
  void scheduleBusyRetry();

  MainExecutor& main_;
  Clock& clock_;
  std::optional<Target> target_;
  std::vector<std::filesystem::path> pending_;
  bool isRunning_ = false;
  bool reporting_ = false;
  std::shared_ptr<CancelFlag> runLockFlag_ = std::make_shared<CancelFlag>();
  std::map<std::filesystem::path, Clock::Duration> recent_;
  Timer retryTask_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
