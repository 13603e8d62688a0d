#include "rendering/note_renderer.h"

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/modal_open.h"
#include "editorhost/asset_scheme.h"
#include "editorhost/editor_web_view.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "rendering/pdf_outline.h"
#include "thumbnails/thumbnails.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

const Log& rendererLog() { return Log::of("renderer"); }

constexpr const char* kReadinessTest = "typeof window.morvelinExport?.render === 'function'";
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::string caseName(RenderError::Kind kind) {
  switch (kind) {
    case RenderError::Kind::printFailed:
      return "printFailed";
    case RenderError::Kind::pageUnavailable:
      return "pageUnavailable";
    case RenderError::Kind::pageCrashed:
      return "pageCrashed";
    case RenderError::Kind::invalidResult:
      return "invalidResult";
    case RenderError::Kind::timedOut:
      return "timedOut";
    case RenderError::Kind::cancelled:
      return "cancelled";
  }
  return "unknown";
}

// Connects the page to the host's channel object before any of the page's own scripts run;
// the render call reports through it.
QString channelScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (file.open(QIODevice::ReadOnly)) source = QString::fromUtf8(file.readAll());
  source += QStringLiteral(R"JS(
;(function () {
  if (window.__morvelinRenderHost) return;
  var ready = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.renderHost); });
  });
  window.__morvelinRenderHost = {
    report: function (id, kind, payload) {
      ready.then(function (host) { host.report(id, kind, payload); });
    }
  };
})();
)JS");
  return source;
}

// The render call: the request goes in as a JSON literal, the outcome comes back for the id.
QString renderCallScript(std::uint64_t id, const std::string& requestJSON) {
  return QStringLiteral(R"JS(
(function () {
  var id = "%1";
  var request = %2;
  function send(kind, payload) { window.__morvelinRenderHost.report(id, kind, payload); }
  function describe(error) { return String(error && error.message ? error.message : error); }
  try {
    Promise.resolve(window.morvelinExport.render(request)).then(function (value) {
      if (value === null || typeof value !== "object") { send("done", ""); return; }
      var text;
      try { text = JSON.stringify(value); } catch (error) { send("done", ""); return; }
      send("json", text);
    }, function (error) { send("error", describe(error) || "render failed"); });
  } catch (error) {
    send("error", describe(error) || "render failed");
  }
})();
)JS")
      .arg(QString::number(id), QString::fromStdString(requestJSON));
}

// The page layout every print starts from; a dialog's choices are kept for the next one.
QPageLayout& sharedPageLayout() {
  static QPageLayout layout = documentPageLayout(paperLocale());
  return layout;
}

template <class T>
T waitWithLoopTurning(
    const std::function<void(std::function<void(NoteRenderer::Outcome<T>)>)>& start) {
  QEventLoop loop;
  std::optional<NoteRenderer::Outcome<T>> result;
  start([&](NoteRenderer::Outcome<T> outcome) {
    result = std::move(outcome);
    loop.quit();
  });
  if (!result) loop.exec();
  if (const auto* error = std::get_if<std::exception_ptr>(&*result)) std::rethrow_exception(*error);
  return std::get<T>(std::move(*result));
}

}  // namespace

QLocale paperLocale() {
  for (const char* name : {"LC_ALL", "LC_PAPER", "LANG"}) {
    const QByteArray value = qgetenv(name);
    if (value.isEmpty()) continue;
    // "en_GB.UTF-8@euro" names the locale "en_GB".
    QByteArray locale = value;
    for (const char end : {'.', '@'})
      if (const qsizetype at = locale.indexOf(end); at >= 0) locale.truncate(at);
    return QLocale(QString::fromLatin1(locale));
  }
  return QLocale::c();
}

QPageLayout documentPageLayout(const QLocale& locale) {
  const QLocale::Territory territory = locale.territory();
  const bool letter = territory == QLocale::UnitedStates || territory == QLocale::Canada;
  return QPageLayout(QPageSize(letter ? QPageSize::Letter : QPageSize::A4), QPageLayout::Portrait,
                     QMarginsF(documentMarginHorizontal, documentMarginVertical,
                               documentMarginHorizontal, documentMarginVertical),
                     QPageLayout::Millimeter);
}

const QUrl& exportPageURL() {
  static const QUrl url(QStringLiteral("morvelin-asset://editor/export.html"));
  return url;
}

void RenderTask::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (auto handler = std::move(onCancel_)) handler();
}

// Only the export page may be shown; a link in a rendered note goes nowhere.
class RendererPage final : public QWebEnginePage {
 public:
  RendererPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    return isMainFrame && url.isValid() &&
           url.scheme().toLower() == QLatin1String("morvelin-asset") &&
           url.host().toLower() == QLatin1String("editor") && url.path() == exportPageURL().path();
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// The channel object "renderHost": the page's reports of render calls.
class RenderChannelObject final : public QObject {
  Q_OBJECT
 public:
  explicit RenderChannelObject(NoteRenderer* renderer) : QObject(renderer), renderer_(renderer) {}
  Q_INVOKABLE void report(const QString& requestId, const QString& kind, const QString& payload) {
    if (renderer_) renderer_->pageReported(requestId, kind, payload);
  }

 private:
  QPointer<NoteRenderer> renderer_;
};

NoteRenderer::NoteRenderer(Options options)
    : options_(std::move(options)),
      timeouts_(options_.timeouts),
      clock_(*options_.clock),
      main_(*options_.main) {
  auto sources = std::make_shared<AssetSources>();
  sources->root = AssetSources::canonicalRoot(options_.editorResources);
  sources->attachments = options_.attachments;
  if (!options_.libraryRoot.empty()) {
    sources->thumbnails = std::make_shared<Thumbnails>(options_.libraryRoot / "Thumbnails");
  }
  sources_ = std::move(sources);

  // Off the record: rendering leaves no cache, cookie or site data on disk.
  profile_ = new QWebEngineProfile(this);
  profile_->setHttpCacheType(QWebEngineProfile::NoCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  auto* handler = new AssetSchemeHandler(profile_);
  handler->setSources(sources_);
  profile_->installUrlSchemeHandler(QByteArray(kAssetScheme.data(), kAssetScheme.size()), handler);

  // A top-level window that never reaches the screen, so the page lays out at Letter width.
  window_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  window_->setAttribute(Qt::WA_DontShowOnScreen);
  window_->setAttribute(Qt::WA_TransparentForMouseEvents);
  window_->resize(816, 1056);
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(window_);
  layout->addWidget(view_);
  page_ = new RendererPage(profile_, view_);
  page_->settings()->setAttribute(QWebEngineSettings::PrintElementBackgrounds, true);
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  page_->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  view_->setPage(page_);

  QWebEngineScript script;
  script.setName(QStringLiteral("morvelin-render-channel"));
  script.setSourceCode(channelScript());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page_->scripts().insert(script);
  channelObject_ = new RenderChannelObject(this);
  auto* channel = new QWebChannel(page_);
  channel->registerObject(QStringLiteral("renderHost"), channelObject_);
  page_->setWebChannel(channel);

  connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.url().adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) != exportPageURL()) return;
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus:
        loadStarted();
        break;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        loadEnded(true, {});
        break;
      case QWebEngineLoadingInfo::LoadStoppedStatus:
        loadEnded(false, QStringLiteral("the load was stopped"));
        break;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        loadEnded(false, info.errorString());
        break;
    }
  });
  connect(page_, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus, int) { pageEnded(); });
  connect(page_, &QWebEnginePage::pdfPrintingFinished, this,
          [this](const QString& path, bool success) { pdfWritten(path, success); });
  connect(view_, &QWebEngineView::printFinished, this,
          [this](bool success) { printEnded(success); });

  window_->show();

  askForPrinter = [](QWidget* window, QPrinter& printer, std::function<void(bool)> answered) {
    auto* dialog = new QPrintDialog(&printer, window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (window) dialog->setWindowModality(Qt::WindowModal);
    QObject::connect(dialog, &QDialog::finished,
                     [answered](int result) { answered(result == QDialog::Accepted); });
    openModal(*dialog);
  };
}

NoteRenderer::~NoteRenderer() {
  for (auto& [id, step] : pending_) step.timer.cancel();
  // Their callers are not answered any more, but a printer being printed into must outlive the
  // print, which its step holds.
  std::map<std::uint64_t, Step> dropped = std::exchange(pending_, {});
  waitForPageOutput();
  dropped.clear();
  if (window_) {
    window_->close();
    delete window_.data();
  }
}

void NoteRenderer::waitForPageOutput() {
  // The web engine crashes when the page's profile goes while it still writes a PDF file or
  // prints: that output ends first, within the time a PDF may take.
  if (!page_ || operations_.empty()) return;
  QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::milliseconds>(timeouts_.pdf));
  QEventLoop loop;
  QTimer wake;
  wake.start(50);
  while (page_ && !operations_.empty() && !deadline.hasExpired())
    loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
  if (!operations_.empty()) rendererLog().error("renderer closed while the page still wrote");
}

fs::path NoteRenderer::workFolderParent() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    if (fs::is_directory(runtime, ec)) return runtime;
  }
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = fs::path(home) / ".cache";
  } else {
    cache = fs::temp_directory_path();
  }
  return cache;
}

// Turns --------------------------------------------------------------------------------------

void NoteRenderer::takeTurn(const std::shared_ptr<RenderTask>& task,
                            std::function<void(std::exception_ptr)> then) {
  auto hold = [this, task, then](std::exception_ptr error) {
    if (task) task->onCancel_ = nullptr;
    if (error) return then(error);
    isBusy_ = true;
    if (task && task->isCancelled()) {
      finishTurn();
      return then(std::make_exception_ptr(RenderError::cancelled()));
    }
    then(nullptr);
  };
  if (!isBusy_) return hold(nullptr);
  const std::uint64_t id = ++nextId_;
  waitingForTurn_.push_back({id, hold});
  if (task) {
    QPointer<NoteRenderer> self(this);
    task->onCancel_ = [self, id] {
      QMetaObject::invokeMethod(
          self, [self, id] { self->cancelWaitForTurn(id); }, Qt::QueuedConnection);
    };
  }
}

void NoteRenderer::cancelWaitForTurn(std::uint64_t id) {
  for (auto it = waitingForTurn_.begin(); it != waitingForTurn_.end(); ++it) {
    if (it->id != id) continue;
    auto resume = std::move(it->resume);
    waitingForTurn_.erase(it);
    resume(std::make_exception_ptr(RenderError::cancelled()));
    return;
  }
}

void NoteRenderer::finishTurn() {
  if (waitingForTurn_.empty()) {
    isBusy_ = false;
    return;
  }
  // The turn passes straight to the oldest waiter; whoever arrives meanwhile queues behind it.
  auto resume = std::move(waitingForTurn_.front().resume);
  waitingForTurn_.pop_front();
  QPointer<NoteRenderer> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, resume] {
        if (self) resume(nullptr);
      },
      Qt::QueuedConnection);
}

// Steps --------------------------------------------------------------------------------------

void NoteRenderer::step(std::optional<Clock::Duration> timeout, Recovery recovery,
                        std::shared_ptr<RenderTask> task,
                        const std::function<void(std::uint64_t)>& body, StepDone done) {
  const std::uint64_t id = ++nextId_;
  Step& open = pending_[id];
  open.done = std::move(done);
  open.recovery = recovery;
  open.task = task;
  QPointer<NoteRenderer> self(this);
  if (timeout) {
    open.timer = clock_.schedule(*timeout, main_, [self, id] {
      if (self) self->giveUp(id, RenderError::timedOut());
    });
  }
  body(id);
  if (!task || !pending_.contains(id)) return;
  if (task->isCancelled()) return giveUp(id, RenderError::cancelled());
  task->onCancel_ = [self, id] {
    QMetaObject::invokeMethod(
        self, [self, id] { self->giveUp(id, RenderError::cancelled()); }, Qt::QueuedConnection);
  };
}

void NoteRenderer::finish(Step step, Outcome<Answer> outcome) {
  step.timer.cancel();
  if (step.task) step.task->onCancel_ = nullptr;
  if (auto done = std::move(step.done)) done(std::move(outcome));
}

bool NoteRenderer::answer(std::uint64_t id, Outcome<Answer> outcome) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return false;
  Step step = std::move(found->second);
  pending_.erase(found);
  std::erase(pageWaiters_, id);
  std::erase_if(operations_, [id](const auto& entry) { return entry.second == id; });
  finish(std::move(step), std::move(outcome));
  return true;
}

void NoteRenderer::giveUp(std::uint64_t id, const RenderError& error) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Step step = std::move(found->second);
  pending_.erase(found);
  rendererLog().error("renderer gave up a wait: " + caseName(error.kind()));
  std::erase(pageWaiters_, id);
  std::erase_if(operations_, [id](const auto& entry) { return entry.second == id; });
  const Recovery recovery = step.recovery;
  finish(std::move(step), std::make_exception_ptr(error));
  if (recovery == Recovery::reloadPage) {
    loadPage();
  } else if (error.kind() == RenderError::Kind::timedOut) {
    // A cancelled wait leaves the load running, so that a later operation can use the page.
    currentNavigation_ = 0;
    pageState_ = PageState::idle;
    if (page_) page_->triggerAction(QWebEnginePage::Stop);
  }
}

// The page -----------------------------------------------------------------------------------

void NoteRenderer::loadPage() {
  pageState_ = PageState::loading;
  ++pageLoads_;
  currentNavigation_ = ++lastNavigation_;
  if (page_) page_->load(exportPageURL());
}

void NoteRenderer::loadStarted() { ++startedNavigations_; }

void NoteRenderer::loadEnded(bool ok, const QString& error) {
  // An end that comes before the newest load has started belongs to an older, replaced load.
  if (currentNavigation_ == 0 || startedNavigations_ < currentNavigation_) return;
  if (ok) {
    const std::uint64_t navigation = currentNavigation_;
    const Clock::Duration deadline = clock_.continuousNow() + timeouts_.pageLoad;
    QPointer<NoteRenderer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, navigation, deadline] {
          if (self) self->confirmRenderer(navigation, deadline);
        },
        Qt::QueuedConnection);
    return;
  }
  if (pageState_ != PageState::loading) return;
  rendererLog().error("export page failed to load: " + error.toStdString());
  pageState_ = PageState::idle;
  currentNavigation_ = 0;
  finishPageWaiters(std::make_exception_ptr(RenderError::pageUnavailable()));
}

void NoteRenderer::confirmRenderer(std::uint64_t navigation, Clock::Duration deadline) {
  const auto stillCurrent = [this, navigation] {
    return currentNavigation_ == navigation && pageState_ == PageState::loading;
  };
  if (!stillCurrent() || !page_) return;
  QPointer<NoteRenderer> self(this);
  page_->runJavaScript(
      QString::fromLatin1(kReadinessTest), QWebEngineScript::MainWorld,
      [self, navigation, deadline, stillCurrent](const QVariant& result) {
        if (!self || !stillCurrent()) return;
        if (result.typeId() == QMetaType::Bool && result.toBool()) {
          self->pageState_ = PageState::ready;
          self->finishPageWaiters(Answer{});
          return;
        }
        if (self->clock_.continuousNow() < deadline) {
          self->clock_
              .schedule(kPollInterval, self->main_,
                        [self, navigation, deadline] {
                          if (self) self->confirmRenderer(navigation, deadline);
                        })
              .detach();
          return;
        }
        rendererLog().error("export page loaded without its renderer");
        self->pageState_ = PageState::idle;
        self->currentNavigation_ = 0;
        self->finishPageWaiters(std::make_exception_ptr(RenderError::pageUnavailable()));
      });
}

void NoteRenderer::finishPageWaiters(const Outcome<Answer>& outcome) {
  const std::vector<std::uint64_t> waiters = std::exchange(pageWaiters_, {});
  for (const std::uint64_t id : waiters) {
    auto found = pending_.find(id);
    if (found == pending_.end()) continue;
    Step step = std::move(found->second);
    pending_.erase(found);
    finish(std::move(step), outcome);
  }
}

void NoteRenderer::pageEnded() {
  rendererLog().error("export page web content process terminated; reloading");
  pageWaiters_.clear();
  operations_.clear();
  std::map<std::uint64_t, Step> open = std::exchange(pending_, {});
  for (auto& [id, step] : open) {
    finish(std::move(step), std::make_exception_ptr(RenderError::pageCrashed()));
  }
  loadPage();
}

// Rendering ----------------------------------------------------------------------------------

void NoteRenderer::renderInPage(const RenderRequest& request, std::shared_ptr<RenderTask> task,
                                std::function<void(Outcome<RenderResult>)> done) {
  auto call = [this, request, task, done](Outcome<Answer> waited) {
    if (const auto* error = std::get_if<std::exception_ptr>(&waited)) return done(*error);
    std::string json;
    try {
      json = toJson(request).dump();
    } catch (...) {
      return done(std::current_exception());
    }
    step(
        timeouts_.render, Recovery::reloadPage, task,
        [this, json](std::uint64_t id) { runRenderScript(id, json); },
        [done](Outcome<Answer> outcome) {
          if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) return done(*error);
          const Answer& answer = std::get<Answer>(outcome);
          if (answer.kind == Answer::Kind::json) {
            try {
              return done(RenderResult::decode(answer.json));
            } catch (...) {
              // The decoding error is the page's fault, told as such.
            }
          }
          done(std::make_exception_ptr(RenderError::invalidResult()));
        });
  };
  if (pageState_ == PageState::ready) return call(Answer{});
  if (pageState_ == PageState::idle) loadPage();
  step(
      timeouts_.pageLoad, Recovery::stopLoading, task,
      [this](std::uint64_t id) { pageWaiters_.push_back(id); }, call);
}

void NoteRenderer::runRenderScript(std::uint64_t id, const std::string& requestJSON) {
  if (page_) page_->runJavaScript(renderCallScript(id, requestJSON), QWebEngineScript::MainWorld);
}

void NoteRenderer::pageReported(const QString& requestId, const QString& kind,
                                const QString& payload) {
  bool ok = false;
  const std::uint64_t id = requestId.toULongLong(&ok);
  if (!ok) return;
  if (kind == QLatin1String("json")) {
    answer(id, Answer{Answer::Kind::json, payload.toStdString(), false});
  } else if (kind == QLatin1String("error")) {
    answer(id, std::make_exception_ptr(PageScriptError(payload.toStdString())));
  } else {
    answer(id, Answer{});
  }
}

void NoteRenderer::render(const RenderRequest& request, std::shared_ptr<RenderTask> task,
                          std::function<void(Outcome<RenderResult>)> done) {
  QPointer<NoteRenderer> self(this);
  auto reply = [self, done](Outcome<RenderResult> outcome) {
    QMetaObject::invokeMethod(
        self, [done, outcome] { done(outcome); }, Qt::QueuedConnection);
  };
  takeTurn(task, [this, request, task, reply](std::exception_ptr error) {
    if (error) return reply(error);
    renderInPage(request, task, [this, reply](Outcome<RenderResult> outcome) {
      finishTurn();
      reply(std::move(outcome));
    });
  });
}

RenderResult NoteRenderer::render(const RenderRequest& request) {
  return waitWithLoopTurning<RenderResult>(
      [&](std::function<void(Outcome<RenderResult>)> done) { render(request, nullptr, done); });
}

// PDF and print ------------------------------------------------------------------------------

namespace {

// A private folder for one PDF: a fresh name made exclusively, readable by the user alone.
fs::path makeWorkFolder() {
  const fs::path parent = NoteRenderer::workFolderParent();
  std::error_code ec;
  fs::create_directories(parent, ec);
  const fs::path folder = parent / ("KivoNotesPDF-" + newUUIDText());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "could not create the folder " + folder.string());
  }
  ::chmod(folder.c_str(), 0700);
  return folder;
}

void removeWorkFolder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

void NoteRenderer::writePDF(const RenderRequest& request, const fs::path& file,
                            std::function<bool()> proceed, std::shared_ptr<RenderTask> task,
                            std::function<void(Outcome<std::int64_t>)> done) {
  QPointer<NoteRenderer> self(this);
  auto reply = [self, done](Outcome<std::int64_t> outcome) {
    QMetaObject::invokeMethod(
        self, [done, outcome] { done(outcome); }, Qt::QueuedConnection);
  };
  takeTurn(task, [this, request, file, proceed, task, reply](std::exception_ptr error) {
    if (error) return reply(error);
    auto end = [this, reply](Outcome<std::int64_t> outcome) {
      finishTurn();
      reply(std::move(outcome));
    };
    renderInPage(request, task, [this, file, proceed, task, end](Outcome<RenderResult> rendered) {
      if (const auto* e = std::get_if<std::exception_ptr>(&rendered)) return end(*e);
      fs::path folder;
      try {
        folder = makeWorkFolder();
      } catch (...) {
        return end(std::current_exception());
      }
      const fs::path target = folder / "print.pdf";
      const std::vector<RenderedHeading> headings = std::get<RenderResult>(rendered).headings;
      step(
          timeouts_.pdf, Recovery::reloadPage, task,
          [this, target](std::uint64_t id) {
            operations_[target.string()] = id;
            page_->printToPdf(QString::fromStdString(target.string()), sharedPageLayout());
          },
          [folder, target, file, headings, proceed, end](Outcome<Answer> printed) {
            if (const auto* e = std::get_if<std::exception_ptr>(&printed)) {
              removeWorkFolder(folder);
              return end(*e);
            }
            const Answer& answer = std::get<Answer>(printed);
            std::int64_t pages = 0;
            if (answer.kind == Answer::Kind::completed && answer.success) {
              pages = finishPrintedPDF(target, headings);
            }
            if (pages <= 0) {
              removeWorkFolder(folder);
              return end(
                  std::make_exception_ptr(RenderError::printFailed("The page wrote no PDF")));
            }
            if (!proceed || !proceed()) {
              removeWorkFolder(folder);
              return end(std::make_exception_ptr(RenderError::cancelled()));
            }
            try {
              const std::optional<std::string> bytes = readFileIfExists(target);
              if (!bytes) throw RenderError::printFailed("The PDF could not be written");
              writeFileDurably(file, *bytes);
            } catch (...) {
              removeWorkFolder(folder);
              return end(std::make_exception_ptr(
                  RenderError::printFailed("The PDF could not be written")));
            }
            removeWorkFolder(folder);
            end(pages);
          });
    });
  });
}

void NoteRenderer::pdfWritten(const QString& path, bool success) {
  const auto found = operations_.find(path.toStdString());
  if (found == operations_.end()) return;
  const std::uint64_t id = found->second;
  operations_.erase(found);
  answer(id, Answer{Answer::Kind::completed, {}, success});
}

void NoteRenderer::print(const RenderRequest& request, QWidget* window,
                         std::function<bool()> proceed, std::shared_ptr<RenderTask> task,
                         std::function<void(Outcome<bool>)> done) {
  QPointer<NoteRenderer> self(this);
  auto reply = [self, done](Outcome<bool> outcome) {
    QMetaObject::invokeMethod(
        self, [done, outcome] { done(outcome); }, Qt::QueuedConnection);
  };
  QPointer<QWidget> owner(window);
  takeTurn(task, [this, request, owner, proceed, task, reply](std::exception_ptr error) {
    if (error) return reply(error);
    auto end = [this, reply](Outcome<bool> outcome) {
      finishTurn();
      reply(std::move(outcome));
    };
    renderInPage(
        request, task, [this, request, owner, proceed, task, end](Outcome<RenderResult> rendered) {
          if (const auto* e = std::get_if<std::exception_ptr>(&rendered)) return end(*e);
          if (!proceed || !proceed()) return end(std::make_exception_ptr(RenderError::cancelled()));
          auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
          QPageLayout layout = sharedPageLayout();
          // The printer's own paper comes first, until the dialog chose another one.
          if (!printedBefore_) {
            const QPageSize paper = QPrinterInfo::defaultPrinter().defaultPageSize();
            if (paper.isValid()) layout.setPageSize(paper, layout.margins());
          }
          printer->setPageLayout(layout);
          printer->setDocName(
              QString::fromStdString(request.title.empty() ? "Untitled" : request.title));
          QPointer<NoteRenderer> self(this);
          step(
              std::nullopt, Recovery::reloadPage, task,
              [self, owner, printer](std::uint64_t id) {
                self->askForPrinter(owner.data(), *printer, [self, printer, id](bool accepted) {
                  if (!self || !self->pending_.contains(id)) return;
                  if (!accepted) {
                    self->answer(id, Answer{Answer::Kind::completed, {}, false});
                    return;
                  }
                  sharedPageLayout() = printer->pageLayout();
                  self->printedBefore_ = true;
                  // Printing into a PDF file keeps the text as text; a printer gets images.
                  if (printer->outputFormat() == QPrinter::PdfFormat &&
                      !printer->outputFileName().isEmpty()) {
                    self->operations_[printer->outputFileName().toStdString()] = id;
                    self->page_->printToPdf(printer->outputFileName(), printer->pageLayout());
                    return;
                  }
                  self->operations_[""] = id;
                  self->view_->print(printer.get());
                });
              },
              [printer, end](Outcome<Answer> printed) {
                if (const auto* e = std::get_if<std::exception_ptr>(&printed)) return end(*e);
                const Answer& answer = std::get<Answer>(printed);
                end(answer.kind == Answer::Kind::completed && answer.success);
              });
        });
  });
}

void NoteRenderer::printEnded(bool success) {
  const auto found = operations_.find("");
  if (found == operations_.end()) return;
  const std::uint64_t id = found->second;
  operations_.erase(found);
  answer(id, Answer{Answer::Kind::completed, {}, success});
}

void NoteRenderer::writePDF(const RenderRequest& request, const fs::path& file,
                            const std::function<bool()>& proceed) {
  writePDFCountingPages(request, file, proceed);
}

std::int64_t NoteRenderer::writePDFCountingPages(const RenderRequest& request, const fs::path& file,
                                                 const std::function<bool()>& proceed) {
  return waitWithLoopTurning<std::int64_t>([&](std::function<void(Outcome<std::int64_t>)> done) {
    writePDF(request, file, proceed, nullptr, done);
  });
}

}  // namespace kivo

#include "note_renderer.moc"
