#include "backupui/open_files_handler.h"

#include <QString>
#include <QUrl>
#include <thread>

#include "foundation/log.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

const Log& log() { return Log::of("app"); }

// The file a URI names; none for other schemes, another machine's file, or a path with a NUL
// in it (the system would read only the part before it: another file).
std::optional<fs::path> filePath(const std::string& url) {
  if (url.find('\0') != std::string::npos) return std::nullopt;
  if (url.starts_with("/")) return fs::path(url);
  const QUrl parsed(QString::fromStdString(url));
  if (!parsed.isValid() || !parsed.isLocalFile()) return std::nullopt;
  const QString host = parsed.host();
  if (!host.isEmpty() && host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0)
    return std::nullopt;
  const std::string local = parsed.adjusted(QUrl::RemoveAuthority).toLocalFile().toStdString();
  if (local.empty() || local.find('\0') != std::string::npos || !local.starts_with("/"))
    return std::nullopt;
  return fs::path(local);
}

}  // namespace

OpenFilesHandler::OpenFilesHandler(MainExecutor& main, Clock& clock) : main_(main), clock_(clock) {}

OpenFilesHandler::~OpenFilesHandler() { runLockFlag_->cancel(); }

void OpenFilesHandler::open(const std::vector<std::string>& urls) {
  const Clock::Duration now = clock_.continuousNow();
  std::erase_if(recent_, [&](const auto& entry) { return now - entry.second >= duplicateWindow; });
  for (const std::string& url : urls) {
    const auto path = filePath(url);
    if (!path) continue;
    const fs::path key = path->lexically_normal();
    if (recent_.count(key)) continue;
    recent_[key] = now;
    if (pending_.size() >= maxPending) {
      log().error("open files: dropped a file, too many waiting");
      break;
    }
    pending_.push_back(*path);
  }
  drain();
}

void OpenFilesHandler::setTarget(Target target) {
  target_ = std::move(target);
  drain();
}

void OpenFilesHandler::cancelRunningBatch() { runLockFlag_->cancel(); }

void OpenFilesHandler::drain() {
  if (isRunning_ || reporting_ || pending_.empty() || !target_) return;
  if (target_->isLocked && target_->isLocked()) return;
  if (target_->isBusy && target_->isBusy()) {
    log().notice("open files: " + std::to_string(pending_.size()) +
                 " waiting for a backup or restore to end");
    scheduleBusyRetry();
    return;
  }
  isRunning_ = true;
  if (target_->beginOperation) target_->beginOperation();
  std::vector<fs::path> batch = std::exchange(pending_, {});
  auto flag = std::make_shared<CancelFlag>();
  runLockFlag_ = flag;
  if (target_->prepare) target_->prepare();
  // The worker may finish after quit, when the executor is gone.
  const MainExecutorRef main(main_);
  std::weak_ptr<int> alive = life_;
  auto files = std::make_shared<const std::vector<fs::path>>(std::move(batch));
  try {
    startWorker([this, main, alive, files, service = target_->service, flag] {
      Outcome outcome = importBatch(*files, *service, flag);
      main.post([this, alive, outcome = std::move(outcome)]() mutable {
        if (alive.lock()) finish(std::move(outcome));
      });
    });
  } catch (const std::exception& error) {
    // Nothing ran: the gate opens again and the files wait for the next try.
    log().error(std::string("open files: could not start an import: ") + error.what());
    if (target_->endOperation) target_->endOperation();
    isRunning_ = false;
    pending_.insert(pending_.begin(), files->begin(), files->end());
    scheduleBusyRetry();
  }
}

void OpenFilesHandler::scheduleBusyRetry() {
  if (retryTask_.isActive()) return;
  std::weak_ptr<int> alive = life_;
  retryTask_ = clock_.schedule(busyRetryInterval, main_, [this, alive] {
    if (!alive.lock()) return;
    retryTask_.detach();
    drain();
  });
}

OpenFilesHandler::Outcome OpenFilesHandler::importBatch(const std::vector<fs::path>& batch,
                                                        ImportService& service,
                                                        const std::shared_ptr<CancelFlag>& flag) {
  Outcome outcome;
  FileImportReport& total = outcome.report;
  const FileImportOptions options{.keepDates = true, .titleFromFilename = false};
  const auto isCancelled = [flag] { return flag->isCancelled(); };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (flag->isCancelled()) {
      outcome.remaining.assign(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
      break;
    }
    FileImportReport report;
    try {
      report = service.importFileReport({batch[i]}, options, isCancelled);
    } catch (...) {
      total.errors.push_back(batch[i].filename().string() + ": " +
                             ImportFailure::from(std::current_exception()).message);
      continue;
    }
    total.created += report.created;
    total.skipped += report.skipped;
    total.attachmentsCopied += report.attachmentsCopied;
    total.warnings.insert(total.warnings.end(), report.warnings.begin(), report.warnings.end());
    total.errors.insert(total.errors.end(), report.errors.begin(), report.errors.end());
    total.createdNoteIds.insert(total.createdNoteIds.end(), report.createdNoteIds.begin(),
                                report.createdNoteIds.end());
    if (report.wasCancelled) {
      outcome.remaining.assign(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
      break;
    }
  }
  total.wasCancelled = false;
  return outcome;
}

void OpenFilesHandler::finish(Outcome outcome) {
  if (target_->endOperation) target_->endOperation();
  isRunning_ = false;
  const std::size_t back = std::min(outcome.remaining.size(), maxPending);
  pending_.insert(pending_.begin(), outcome.remaining.begin(),
                  outcome.remaining.begin() + static_cast<std::ptrdiff_t>(back));
  if (target_->didImport) target_->didImport();
  const FileImportReport& total = outcome.report;
  if (target_->isLocked && target_->isLocked()) {
    log().notice("open files: " + std::to_string(total.created) +
                 " imported, result not shown while locked");
  } else {
    if (!total.createdNoteIds.empty() && target_->show &&
        !target_->show(total.createdNoteIds.back()))
      log().error("open files: the imported note could not be shown");
    if ((!total.errors.empty() || total.skipped > 0) && target_->report) {
      reporting_ = true;
      std::weak_ptr<int> alive = life_;
      target_->report(ImportSummary::files(total), [this, alive] {
        if (!alive.lock()) return;
        reporting_ = false;
        drain();
      });
      return;
    }
  }
  drain();
}

std::string OpenFilesHandler::reportText(const ImportSummary& summary) {
  std::vector<std::string> lines = summary.errors;
  lines.insert(lines.end(), summary.warnings.begin(), summary.warnings.end());
  const std::size_t all = lines.size();
  if (lines.size() > maxReportLines) lines.resize(maxReportLines);
  std::string text = summary.headline;
  for (const auto& line : lines) text += "\n" + line;
  if (all > lines.size()) text += "\n… and " + std::to_string(all - lines.size()) + " more.";
  return text;
}

}  // namespace kivo
