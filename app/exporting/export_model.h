#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "db/observation_token.h"
#include "export/export_job.h"
#include "export/export_plan.h"
#include "exporting/export_job_runner.h"
#include "foundation/main_executor.h"
#include "foundation/user_defaults.h"
#include "library/property_observers.h"

namespace kivo {

// How the export model reaches the library and the run.
class ExportService {
 public:
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
  virtual ~ExportService() = default;
  virtual ExportPlan::Result planNotes(const std::vector<std::string>& ids) = 0;
  virtual ExportPlan::Result planTag(const std::string& tagPath) = 0;
  // Never throws: failures of single notes are in the report.
  virtual ExportJobReport run(const ExportPlan::Result& plan, const ExportSettings& settings,
                              const std::filesystem::path& destination, const Progress& progress,
                              const std::function<bool()>& isCancelled, std::stop_token stop) = 0;
};

// Plans over the library's store and runs the staged export with the services given.
class LiveExportService final : public ExportService {
 public:
  explicit LiveExportService(ExportJobServices services, std::function<void()> yield = {});
  ExportPlan::Result planNotes(const std::vector<std::string>& ids) override;
  ExportPlan::Result planTag(const std::string& tagPath) override;
  ExportJobReport run(const ExportPlan::Result& plan, const ExportSettings& settings,
                      const std::filesystem::path& destination, const Progress& progress,
                      const std::function<bool()>& isCancelled, std::stop_token stop) override;

 private:
  ExportJobServices services_;
  std::function<void()> yield_;
};

// The texts of a finished run.
struct ExportReportSummary {
  std::string headline;
  std::optional<std::string> lockedLine;
  std::vector<std::string> missingAttachments;
  std::vector<std::string> errors;
  bool wasCancelled = false;
  std::filesystem::path destination;

  ExportReportSummary(const ExportJobReport& report, bool wasCancelled);
  bool operator==(const ExportReportSummary&) const = default;
};

// One main window's export: the panel, the remembered options, the run and its outcome.
// Main thread only.
class ExportModel {
 public:
  struct Running {
    std::int64_t done = 0;
    std::int64_t total = 0;
    bool operator==(const Running&) const = default;
  };
  struct Finished {
    ExportJobReport report;
    bool operator==(const Finished&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  using Phase = std::variant<Running, Finished, Failed, Idle>;

  enum class Property { phase, isChoosing, isCancelling, wasCancelled };

  using Choose = std::function<void(const std::filesystem::path& folder, const ExportSettings&)>;
  using Panel = std::function<void(const std::string& title, const ExportSettings& settings,
                                   Choose choose, std::function<void()> cancel)>;
  using PlanProcedure = std::function<ExportPlan::Result(ExportService&)>;

  static constexpr const char* settingsKey = "Export.settings";

  ExportModel(std::shared_ptr<ExportService> service, UserDefaults* defaults,
              std::function<bool()> keepTags, Panel panel, MainExecutor& main);
  ~ExportModel();
  ExportModel(const ExportModel&) = delete;
  ExportModel& operator=(const ExportModel&) = delete;

  const Phase& phase() const noexcept { return phase_; }
  bool isChoosing() const noexcept { return isChoosing_; }
  bool isCancelling() const noexcept { return isCancelling_; }
  bool wasCancelled() const noexcept { return wasCancelled_; }
  bool isRunning() const noexcept { return std::holds_alternative<Running>(phase_); }
  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  void exportNotes(const std::vector<std::string>& ids);
  void begin(const std::string& title, PlanProcedure plan);
  void requestCancel();
  void dismiss();
  // The window closes: for good.
  void cancel();

  ExportSettings storedSettings() const;
  void saveSettings(const ExportSettings& settings);
  static std::string failureMessage(const std::exception_ptr& error);

  // Replaces the panel (the window sets its own once its widgets exist).
  void setPanel(Panel panel) { panel_ = std::move(panel); }

 private:
  void start(const std::filesystem::path& folder, const ExportSettings& chosen,
             const PlanProcedure& plan);
  void finish(ExportJobReport report);

  std::shared_ptr<ExportService> service_;
  UserDefaults* defaults_;
  std::function<bool()> keepTags_;
  Panel panel_;
  MainExecutor& main_;
  Phase phase_ = Idle{};
  bool isChoosing_ = false;
  bool isCancelling_ = false;
  bool wasCancelled_ = false;
  bool cancelRequested_ = false;
  bool isClosed_ = false;
  std::shared_ptr<std::stop_source> runTask_;
  // Callbacks and the run hold the model through this, weakly.
  std::shared_ptr<ExportModel*> self_;
  PropertyObservers<Property> observers_;
};

}  // namespace kivo
