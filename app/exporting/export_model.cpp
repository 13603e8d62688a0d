#include "exporting/export_model.h"

#include <typeinfo>

#include "db/store_error.h"
#include "export/note_exporter.h"

namespace kivo {

namespace fs = std::filesystem;

LiveExportService::LiveExportService(ExportJobServices services, std::function<void()> yield)
    : services_(std::move(services)), yield_(std::move(yield)) {}

ExportPlan::Result LiveExportService::planNotes(const std::vector<std::string>& ids) {
  return ExportPlan::makeFlat(ExportPlan::candidatesForNotes(ids, services_.store));
}

ExportPlan::Result LiveExportService::planTag(const std::string& tagPath) {
  return ExportPlan::make(tagPath, ExportPlan::candidatesForTag(tagPath, services_.store));
}

ExportJobReport LiveExportService::run(const ExportPlan::Result& plan,
                                       const ExportSettings& settings, const fs::path& destination,
                                       const Progress& progress,
                                       const std::function<bool()>& isCancelled,
                                       std::stop_token stop) {
  ExportJobRunner job(services_);
  job.yield = yield_;
  try {
    return job.run(
        plan, settings, destination, [&](int done, int total) { progress(done, total); },
        isCancelled, std::move(stop));
  } catch (...) {
    ExportJobReport report;
    report.skippedLocked = static_cast<int>(plan.skippedLocked.size());
    report.destination = destination;
    report.errors = {"export: " + ExportJobRunner::errorText(std::current_exception())};
    return report;
  }
}

ExportReportSummary::ExportReportSummary(const ExportJobReport& report, bool cancelled)
    : missingAttachments(report.missingAttachments),
      errors(report.errors),
      wasCancelled(cancelled),
      destination(report.destination) {
  if (cancelled) {
    headline = "Export cancelled. Nothing was exported.";
  } else if (report.exported == 0) {
    headline = "Nothing was exported.";
  } else {
    headline = std::to_string(report.exported) + (report.exported == 1 ? " note" : " notes") +
               " exported.";
  }
  if (report.skippedLocked == 1) {
    lockedLine = "1 locked note was not exported";
  } else if (report.skippedLocked != 0) {
    lockedLine = std::to_string(report.skippedLocked) + " locked notes were not exported";
  }
}

ExportModel::ExportModel(std::shared_ptr<ExportService> service, UserDefaults* defaults,
                         std::function<bool()> keepTags, Panel panel, MainExecutor& main)
    : service_(std::move(service)),
      defaults_(defaults),
      keepTags_(std::move(keepTags)),
      panel_(std::move(panel)),
      main_(main),
      self_(std::make_shared<ExportModel*>(this)) {}

ExportModel::~ExportModel() {
  if (runTask_) runTask_->request_stop();
}

void ExportModel::exportNotes(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::string title =
      ids.size() == 1 ? "Export Note" : "Export " + std::to_string(ids.size()) + " Notes";
  begin(title, [ids](ExportService& service) { return service.planNotes(ids); });
}

void ExportModel::begin(const std::string& title, PlanProcedure plan) {
  if (isClosed_ || isRunning() || isChoosing_ || !std::holds_alternative<Idle>(phase_)) return;
  observers_.assign(isChoosing_, true, Property::isChoosing);
  const ExportSettings settings = storedSettings();
  if (!panel_) {
    observers_.assign(isChoosing_, false, Property::isChoosing);
    return;
  }
  const std::weak_ptr<ExportModel*> weak = self_;
  panel_(
      title, settings,
      [weak, plan = std::move(plan)](const fs::path& folder, const ExportSettings& chosen) {
        const auto self = weak.lock();
        if (!self) return;
        ExportModel& model = **self;
        model.observers_.assign(model.isChoosing_, false, Property::isChoosing);
        if (model.isClosed_) return;
        model.start(folder, chosen, plan);
      },
      [weak] {
        if (const auto self = weak.lock())
          (*self)->observers_.assign((*self)->isChoosing_, false, Property::isChoosing);
      });
}

void ExportModel::start(const fs::path& folder, const ExportSettings& chosen,
                        const PlanProcedure& plan) {
  saveSettings(chosen);
  ExportSettings settings = chosen;
  settings.keepTags = keepTags_ ? keepTags_() : false;
  ExportPlan::Result planned;
  try {
    planned = plan(*service_);
  } catch (...) {
    observers_.assign(phase_, Phase(Failed{failureMessage(std::current_exception())}),
                      Property::phase);
    return;
  }
  cancelRequested_ = false;
  observers_.assign(isCancelling_, false, Property::isCancelling);
  observers_.assign(wasCancelled_, false, Property::wasCancelled);
  observers_.assign(phase_, Phase(Running{0, static_cast<std::int64_t>(planned.items.size())}),
                    Property::phase);

  auto task = std::make_shared<std::stop_source>();
  runTask_ = task;
  const std::weak_ptr<ExportModel*> weak = self_;
  main_.post([weak, task, service = service_, folder, planned = std::move(planned), settings] {
    const auto progress = [weak](std::int64_t done, std::int64_t total) {
      const auto self = weak.lock();
      if (!self || (*self)->isClosed_) return;
      (*self)->observers_.assign((*self)->phase_, Phase(Running{done, total}), Property::phase);
    };
    const auto probe = [weak] {
      const auto self = weak.lock();
      return !self || (*self)->cancelRequested_;
    };
    ExportJobReport report =
        service->run(planned, settings, folder, progress, probe, task->get_token());
    if (const auto self = weak.lock()) (*self)->finish(std::move(report));
  });
}

void ExportModel::finish(ExportJobReport report) {
  observers_.assign(wasCancelled_, cancelRequested_, Property::wasCancelled);
  observers_.assign(isCancelling_, false, Property::isCancelling);
  if (isClosed_) {
    observers_.assign(phase_, Phase(Idle{}), Property::phase);
  } else {
    observers_.assign(phase_, Phase(Finished{std::move(report)}), Property::phase);
  }
}

void ExportModel::requestCancel() {
  if (!isRunning()) return;
  cancelRequested_ = true;
  observers_.assign(isCancelling_, true, Property::isCancelling);
  if (runTask_) runTask_->request_stop();
}

void ExportModel::dismiss() {
  if (isRunning()) return;
  observers_.assign(phase_, Phase(Idle{}), Property::phase);
  observers_.assign(isCancelling_, false, Property::isCancelling);
  observers_.assign(wasCancelled_, false, Property::wasCancelled);
}

void ExportModel::cancel() {
  isClosed_ = true;
  observers_.assign(isChoosing_, false, Property::isChoosing);
  if (isRunning()) {
    cancelRequested_ = true;
    observers_.assign(isCancelling_, true, Property::isCancelling);
    if (runTask_) runTask_->request_stop();
  } else {
    observers_.assign(phase_, Phase(Idle{}), Property::phase);
  }
}

ExportSettings ExportModel::storedSettings() const {
  ExportSettings settings;
  const auto stored = defaults_ ? defaults_->object(settingsKey) : std::nullopt;
  if (stored && stored->is_object()) {
    const auto& s = *stored;
    const auto format = s.find("format");
    const auto links = s.find("htmlLinksBetweenNotes");
    const auto embed = s.find("htmlEmbedImages");
    const auto theme = s.find("pdfThemeId");
    const bool themeReadable = theme == s.end() || theme->is_null() || theme->is_string();
    if (format != s.end() && format->is_string() && links != s.end() && links->is_boolean() &&
        embed != s.end() && embed->is_boolean() && themeReadable) {
      settings.format =
          exportFormatFromRawValue(format->get<std::string>()).value_or(ExportFormat::markdown);
      settings.htmlLinksBetweenNotes = links->get<bool>();
      settings.htmlEmbedImages = embed->get<bool>();
      if (theme != s.end() && theme->is_string()) settings.pdfThemeId = theme->get<std::string>();
    }
  }
  settings.keepTags = keepTags_ ? keepTags_() : false;
  return settings;
}

void ExportModel::saveSettings(const ExportSettings& settings) {
  if (!defaults_) return;
  nlohmann::json stored = nlohmann::json::object();
  stored["format"] = std::string(rawValue(settings.format));
  stored["htmlLinksBetweenNotes"] = settings.htmlLinksBetweenNotes;
  stored["htmlEmbedImages"] = settings.htmlEmbedImages;
  if (settings.pdfThemeId) stored["pdfThemeId"] = *settings.pdfThemeId;
  try {
    defaults_->set(settingsKey, std::move(stored));
  } catch (...) {
    // Remembering the options is a convenience; the export itself goes on.
  }
}

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string genericForm(const StoreError& e) {
  using K = StoreError::Kind;
  switch (e.kind()) {
    case K::revisionConflict:
      return "revisionConflict(current: " + std::to_string(e.current()) + ")";
    case K::noteNotFound:
      return "noteNotFound(id: " + quoted(e.id()) + ")";
    case K::noteLocked:
      return "noteLocked(id: " + quoted(e.id()) + ")";
    case K::tagNotFound:
      return "tagNotFound(path: " + quoted(e.path()) + ")";
    case K::noteNotTagged:
      return "noteNotTagged(id: " + quoted(e.id()) + ", tagPath: " + quoted(e.tagPath()) + ")";
    case K::invalidTag:
      return "invalidTag(path: " + quoted(e.path()) + ")";
    case K::tagNotRoot:
      return "tagNotRoot(path: " + quoted(e.path()) + ")";
    case K::tagIntoOwnSubtree:
      return "tagIntoOwnSubtree(path: " + quoted(e.path()) + ", target: " + quoted(e.target()) +
             ")";
    case K::reservedTagName:
      return "reservedTagName(name: " + quoted(e.name()) + ")";
    case K::externalRefTombstoned:
      return "externalRefTombstoned(source: " + quoted(e.source()) +
             ", externalId: " + quoted(e.externalId()) + ")";
    case K::invalidNoteId:
      return "invalidNoteId(id: " + quoted(e.id()) + ")";
  }
  return e.what();
}

}  // namespace

std::string ExportModel::failureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StoreError& e) {
    return genericForm(e);
  } catch (const std::exception& e) {
    return ExportJobRunner::errorText(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kivo
