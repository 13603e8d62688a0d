/*
 * Runs imports and preview loads on detached worker threads and brings their answers back to the
 * main executor as observable state. The start methods hand run() an operation on the service; its
 * progress goes to handleProgress() and its end to handleFinished(), which settles the phase and
 * the pull alert before calling didImport_. One run goes at a time, and phase_ tells the other
 * methods whether one is active. Posted work checks life_ before touching the model, and previews
 * also carry a generation number so that an overtaken answer is dropped.
 */
#include "importui/import_model.h"

#include <thread>

namespace kivo {

// Depends on the kind alone, so two file sheets with different picks share the id "files".
std::string ImportSheet::id() const {
  switch (kind) {
    case Kind::files:
      return "files";
    case Kind::bear:
      return "bear";
    case Kind::appleNotes:
      return "applenotes";
  }
  return "files";
}

ImportModel::ImportModel(MainExecutor& main, std::shared_ptr<ImportService> service,
                         std::function<std::string()> bearCLIPath, std::function<void()> prepare,
                         std::function<void()> didImport)
    : main_(main),
      service_(std::move(service)),
      bearCLIPath_(std::move(bearCLIPath)),
      prepare_(std::move(prepare)),
      didImport_(std::move(didImport)) {}

// Does not wait for a worker. Once life_ is gone, the weak pointers the workers hold expire and
// their posted events do nothing.
ImportModel::~ImportModel() = default;

ImportModel::Token ImportModel::observe(std::function<void()> handler) {
  // Tokens count upwards and are not handed out again, so a stale one cannot remove a later
  // observer.
  observers_.emplace_back(++lastToken_, std::move(handler));
  return lastToken_;
}

void ImportModel::stopObserving(Token token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void ImportModel::notify() {
  // Iterates over a copy because a handler may add or remove observers. One removed during the
  // round is still called in that round.
  const auto observers = observers_;
  for (const auto& [token, handler] : observers) handler();
}

// ---- runs

void ImportModel::run(ImportKind kind, Operation operation) {
  // A request during a run, or while blocked, is dropped rather than queued.
  if (phase_.isRunning()) return;
  if (isBlocked && isBlocked()) return;
  if (prepare_) prepare_();
  // Each run gets its own flag, shared with the worker, so it outlives the reset in
  // handleFinished() and cannot cancel a later run.
  auto flag = std::make_shared<CancelFlag>();
  cancelFlag_ = flag;
  setKind(kind);
  setPhase(ImportPhase::running(0, 0, false));

  // One worker thread per run. It posts its events in order; the main executor keeps the order.
  // The worker may finish after quit, when the executor is gone.
  const MainExecutorRef main(main_);
  std::weak_ptr<int> alive = life_;
  std::thread([this, main, alive, flag, operation = std::move(operation)] {
    const auto progress = [&](std::int64_t done, std::int64_t total) {
      // The inner lambda captures by value because it runs after this call has returned.
      main.post([this, alive, done, total] {
        if (alive.lock()) handleProgress(done, total);
      });
    };
    const auto isCancelled = [flag] { return flag->isCancelled(); };
    Finished result;
    try {
      result.summary = operation(progress, isCancelled);
    } catch (...) {
      result.failure = ImportFailure::from(std::current_exception());
    }
    main.post([this, alive, result = std::move(result)]() mutable {
      if (alive.lock()) handleFinished(std::move(result));
    });
  }).detach();
}

void ImportModel::handleProgress(std::int64_t done, std::int64_t total) {
  if (!phase_.isRunning()) return;
  // Carries the cancelling mark over: after a cancel at 30 of 100, a late report of 31 gives
  // running(31, 100, true).
  setPhase(ImportPhase::running(done, total, phase_.cancelling));
}

void ImportModel::handleFinished(Finished result) {
  cancelFlag_.reset();
  const bool pull = kind_ == ImportKind::bearPull;
  if (result.failure) {
    const std::string message = result.failure->message;
    setPhase(ImportPhase::failed(message));
    // A failed pull raises an alert even when it was started quietly.
    if (pull) {
      ImportSummary alert;
      alert.title = "Pull from Bear failed";
      alert.errors = {message};
      alert.headline = message;
      setPullAlert(alert);
    }
  } else {
    const ImportSummary& summary = *result.summary;
    setPhase(ImportPhase::finished(summary));
    // A quiet pull stays silent only if it changed nothing, had no errors and was not cancelled;
    // one changed note is enough to show the summary.
    const bool quietAndNothing =
        quietPull_ && summary.changedCount <= 0 && summary.errors.empty() && !summary.wasCancelled;
    if (pull && !quietAndNothing) setPullAlert(summary);
  }
  quietPull_ = false;
  // dismiss() came during the run, so the result set above is cleared again together with the
  // sheet and alert.
  if (lockedDuringRun_) {
    lockedDuringRun_ = false;
    setPhase(ImportPhase::idle());
    setKind(std::nullopt);
    setPullAlert(std::nullopt);
    setSheet(std::nullopt);
  }
  // Comes last, when the state is settled, and also after a failed or cancelled run.
  if (didImport_) didImport_();
}

// Only asks: the phase stays running, and new runs stay refused, until the worker has ended and
// handleFinished() arrives.
void ImportModel::cancel() {
  if (!phase_.isRunning()) return;
  if (cancelFlag_) cancelFlag_->cancel();
  setPhase(ImportPhase::running(phase_.done, phase_.total, true));
}

// Does nothing during a run. A preview still loading is set to idle here, which makes its late
// answer be ignored.
void ImportModel::close() {
  if (phase_.isRunning()) return;
  setSheet(std::nullopt);
  setPhase(ImportPhase::idle());
  setKind(std::nullopt);
  setPreview(BearPreviewState::idle());
  setAppleNotesPreview(AppleNotesPreviewState::idle());
}

// Unlike close(), this works during a run: the sheet and alert go at once, the run is cancelled,
// and handleFinished() clears the rest. Raising the generation makes outstanding previews stale in
// both cases.
void ImportModel::dismiss() {
  ++previewGeneration_;
  setPullAlert(std::nullopt);
  setSheet(std::nullopt);
  if (phase_.isRunning()) {
    lockedDuringRun_ = true;
    cancel();
    return;
  }
  setPhase(ImportPhase::idle());
  setKind(std::nullopt);
  setPreview(BearPreviewState::idle());
  setAppleNotesPreview(AppleNotesPreviewState::idle());
}

// ---- sheets

void ImportModel::presentBear() {
  if (isBlocked && isBlocked()) return;
  if (!phase_.isRunning()) {
    // Clears the last run's result before the sheet opens.
    setPhase(ImportPhase::idle());
    setKind(std::nullopt);
    setSheet(ImportSheet{ImportSheet::Kind::bear, {}});
    loadBearPreview();
    return;
  }
  // A pull keeps its own progress display.
  if (kind_ != ImportKind::bearPull) setSheet(ImportSheet{ImportSheet::Kind::bear, {}});
}

void ImportModel::presentAppleNotes() {
  if (isBlocked && isBlocked()) return;
  if (!phase_.isRunning()) {
    setPhase(ImportPhase::idle());
    setKind(std::nullopt);
    setSheet(ImportSheet{ImportSheet::Kind::appleNotes, {}});
    loadAppleNotesPreview();
    return;
  }
  // A running Apple Notes import gets its sheet back; any other run is left as it is.
  if (kind_ == ImportKind::appleNotes) setSheet(ImportSheet{ImportSheet::Kind::appleNotes, {}});
}

void ImportModel::presentFiles(std::vector<std::filesystem::path> urls, FileImportMode mode) {
  if (phase_.isRunning() || (isBlocked && isBlocked()) || urls.empty()) return;
  setPhase(ImportPhase::idle());
  setKind(std::nullopt);
  setFileImportMode(mode);
  // The sheet keeps the picked paths, and startFileImport() reads them from there.
  setSheet(ImportSheet{ImportSheet::Kind::files, std::move(urls)});
}

// ---- previews

template <class Preview>
void ImportModel::loadPreview(PreviewState<Preview> ImportModel::*state,
                              std::function<Preview(ImportService&)> call,
                              void (ImportModel::*set)(PreviewState<Preview>)) {
  // Both kinds of preview share this counter, so starting one makes an unfinished load of the
  // other stale.
  const std::uint64_t generation = ++previewGeneration_;
  (this->*set)(PreviewState<Preview>::loading());
  const MainExecutorRef main(main_);
  std::weak_ptr<int> alive = life_;
  std::thread([this, main, alive, generation, state, set, service = service_,
               call = std::move(call)] {
    PreviewState<Preview> answer;
    try {
      answer = PreviewState<Preview>::loaded(call(*service));
    } catch (...) {
      answer = PreviewState<Preview>::failed(ImportFailure::from(std::current_exception()).message);
    }
    main.post([this, alive, generation, state, set, answer = std::move(answer)]() mutable {
      // The life check must stand first: it stops previewGeneration_ from being read on a
      // destroyed model.
      if (!alive.lock() || generation != previewGeneration_) return;
      // Closed or replaced meanwhile.
      if ((this->*state).kind != PreviewState<Preview>::Kind::loading) return;
      (this->*set)(std::move(answer));
    });
  }).detach();
}

void ImportModel::loadBearPreview() {
  // The path is fetched here, before the worker starts, so the worker never calls into the model.
  // Without a provider it is empty.
  const std::filesystem::path tool = bearCLIPath_ ? bearCLIPath_() : std::string();
  loadPreview<BearLibraryPreview>(
      &ImportModel::preview_, [tool](ImportService& service) { return service.bearPreview(tool); },
      &ImportModel::setPreview);
}

void ImportModel::loadAppleNotesPreview() {
  loadPreview<AppleNotesPreview>(
      &ImportModel::appleNotesPreview_,
      [](ImportService& service) { return service.appleNotesPreview(); },
      &ImportModel::setAppleNotesPreview);
}

// ---- starting runs

void ImportModel::startBearImport() {
  const std::filesystem::path tool = bearCLIPath_ ? bearCLIPath_() : std::string();
  auto service = service_;
  run(ImportKind::bearImport, [service, tool](const auto& progress, const auto& isCancelled) {
    return service->importFromBear(tool, false, progress, isCancelled);
  });
}

void ImportModel::startAppleNotesImport() {
  auto service = service_;
  run(ImportKind::appleNotes, [service](const auto& progress, const auto& isCancelled) {
    return service->importFromAppleNotes(progress, isCancelled);
  });
}

void ImportModel::startFileImport() {
  if (!sheet_ || sheet_->kind != ImportSheet::Kind::files) return;
  auto service = service_;
  // Paths, options and mode are copied at the start, so later changes to them do not affect the
  // run.
  run(ImportKind::files, [service, urls = sheet_->urls, options = fileOptions_,
                          mode = fileImportMode_](const auto& progress, const auto& isCancelled) {
    return service->importFiles(urls, options, mode, progress, isCancelled);
  });
}

void ImportModel::pullFromBear(bool quiet) {
  // run() tests this too, but by then quietPull_ would already have changed how the active pull
  // reports its end.
  if (phase_.isRunning()) return;
  quietPull_ = quiet;
  const std::filesystem::path tool = bearCLIPath_ ? bearCLIPath_() : std::string();
  auto service = service_;
  run(ImportKind::bearPull, [service, tool](const auto& progress, const auto& isCancelled) {
    return service->importFromBear(tool, true, progress, isCancelled);
  });
}

}  // namespace kivo
