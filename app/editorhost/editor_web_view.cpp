/*
 * Prepares the web engine, builds the editor's view and carries messages from the application to
 * its page. registerScheme and drawInSoftwareWithoutGPU have to run before the application object
 * exists, settleSoftwareDrawing after it; one shared profile then answers asset requests through
 * AssetSchemeHandler. QtEditorPage gives each message an id and a timer, hands it over by script,
 * and ends it when the page reports, stays silent too long or is reset. The boot script paints the
 * look into a new document, and the settle script takes part of that back.
 */
#include "editorhost/editor_web_view.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "editor/theme.h"

namespace kivo {

namespace {

constexpr char kLoadedAgain[] = "the page was loaded again";

// Any status but 200 becomes a plain not-found failure, and of the headers only the content type
// is passed on. The buffer is a child of the job, because the engine reads it after this returns.
void relay(QWebEngineUrlRequestJob* job, const AssetResponse& response) {
  if (response.status != 200) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(response.body.value_or(std::string())));
  buffer->open(QIODevice::ReadOnly);
  const auto type = response.headers.find("Content-Type");
  job->reply(QByteArray::fromStdString(type == response.headers.end() ? "application/octet-stream"
                                                                      : type->second),
             buffer);
}

// The first page of a request for a new window: judged like any navigation, never shown.
class ThrowAwayPage final : public QWebEnginePage {
 public:
  ThrowAwayPage(QWebEngineProfile* profile, QObject* parent,
                std::function<void(const QUrl&)> openExternally)
      : QWebEnginePage(profile, parent), openExternally_(std::move(openExternally)) {}

 protected:
  // The decision's result is not needed, since nothing ever loads here; the call is made for its
  // opening of clicked web links outside. deleteLater, because the engine is still inside a call
  // to this page.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override {
    decideNavigation(url, type == NavigationTypeLinkClicked, true, openExternally_);
    deleteLater();
    return false;
  }

 private:
  std::function<void(const QUrl&)> openExternally_;
};

QString jsString(const std::string& text) {
  return QString::fromStdString(nlohmann::json(text).dump());
}

}  // namespace

namespace {
bool schemeRegistered = false;
}  // namespace

bool AssetSchemeHandler::isRegistered() { return schemeRegistered; }

// Qt takes custom schemes only before the application object is created; a second call does
// nothing. Host syntax gives the URLs a host, which decideNavigation compares.
void AssetSchemeHandler::registerScheme() {
  if (schemeRegistered) return;
  schemeRegistered = true;
  QWebEngineUrlScheme scheme(QByteArray(kAssetScheme.data(), kAssetScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void allowPageAccessibility() {
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"))
    qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
}

// An alwaysSoftware of 1 settles it at once; null, empty or 0 leaves it to the devices. Any entry
// under dri, or one of the two nodes beside it, counts as a GPU.
bool openGLIsSoftwareOnly(const std::filesystem::path& devices, const char* alwaysSoftware) {
  if (alwaysSoftware && *alwaysSoftware && std::string_view(alwaysSoftware) != "0") return true;
  std::error_code error;
  // A missing directory sets error and makes is_empty return false, so without the look at error
  // such a machine would seem to have a GPU.
  if (!std::filesystem::is_empty(devices / "dri", error) && !error) return false;
  for (const char* nvidia : {"nvidia0", "nvidiactl"})
    if (std::filesystem::exists(devices / nvidia, error)) return false;
  return true;
}

namespace {
bool softwareGLIntegration = false;

constexpr const char* kEngineFlags = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr const char* kSoftwareFlag = "--disable-gpu";
// Chromium's own log ("[ERROR:…]" lines from its processes) at fatal only.
constexpr const char* kQuietFlag = "--log-level=3";

// Whether the engine's flags are only those this application sets itself, as a relaunch
// inherits them.
bool onlyOurFlags(const QByteArray& flags) {
  for (const QByteArray& flag : flags.split(' '))
    if (!flag.isEmpty() && flag != kSoftwareFlag && flag != kQuietFlag) return false;
  return true;
}

// Lines Qt WebEngine and the X11 plugin write at every launch on a machine without a GPU or in a
// root session, both of which the application handles itself: it draws in software then, and
// says that the sandbox is off.
constexpr std::string_view kStartUpLines[] = {
    "Sandboxing disabled by user.",
    "No suitable graphics backend found",
    "QXcbIntegration: Cannot create platform OpenGL context",
};
QtMessageHandler passOn = nullptr;

void leaveOutStartUpLines(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
  if (type == QtInfoMsg || type == QtWarningMsg) {
    const QByteArray text = message.toUtf8();
    for (const std::string_view line : kStartUpLines)
      if (std::string_view(text.constData(), static_cast<std::size_t>(text.size()))
              .starts_with(line))
        return;
  }
  passOn(type, context, message);
}
}  // namespace

void quietEngineStartUp() {
  // Its start-up settings ("Init Parameters", the graphics it found) at info level;
  // QT_LOGGING_RULES still brings them back.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  // Installed once: a second time would return the filter itself as passOn, and it would call
  // itself without end.
  if (passOn == nullptr) passOn = qInstallMessageHandler(leaveOutStartUpLines);
  // Flags of someone's own may ask for Chromium's log: they are left as they are.
  const QByteArray flags = qgetenv(kEngineFlags);
  // drawInSoftwareWithoutGPU writes this variable anew, so this has to run after it for both flags
  // to stay: --disable-gpu then becomes --disable-gpu --log-level=3.
  if (!onlyOurFlags(flags) || flags.split(' ').contains(kQuietFlag)) return;
  qputenv(kEngineFlags, flags.isEmpty() ? QByteArray(kQuietFlag) : flags + ' ' + kQuietFlag);
}

bool drawInSoftwareWithoutGPU() {
  // A choice already made in one of these variables wins, and nothing is changed.
  for (const char* chosen : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QT_XCB_GL_INTEGRATION"})
    if (qEnvironmentVariableIsSet(chosen)) return false;
  // Our own value, as a relaunch of the application inherits it, asks for the same.
  if (!onlyOurFlags(qgetenv(kEngineFlags))) return false;
  if (!openGLIsSoftwareOnly("/dev", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return false;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // The engine reads it when its first page is made, long after the application exists: it stays.
  qputenv(kEngineFlags, kSoftwareFlag);
  // Without this the X11 plugin loads GLX, and with it the rasterizer, for its first window.
  qputenv("QT_XCB_GL_INTEGRATION", "none");
  softwareGLIntegration = true;
  return true;
}

// Call it once the X11 plugin has read the value. A relaunched process would otherwise inherit it,
// take it in drawInSoftwareWithoutGPU for a choice already made and skip the switch. A value set
// by others is left alone.
void settleSoftwareDrawing() {
  if (softwareGLIntegration) qunsetenv("QT_XCB_GL_INTEGRATION");
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!url.isValid()) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  const std::shared_ptr<const AssetSources> sources = sources_.lock();
  if (!sources) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const std::string method = job->requestMethod().toStdString();
  if (!isDeferredAssetRequest(*sources, url)) {
    relay(job, assetResponse(*sources, url, method));
    return;
  }
  // Qt deletes a job the page stopped: the guard makes sure it is never touched again.
  QPointer<QWebEngineUrlRequestJob> guard(job);
  QPointer<AssetSchemeHandler> self(this);
  // Runs from the event loop after requestStarted has returned, and keeps the sources alive until
  // then. The completion keeps neither handler nor job alive: an answer for a job already gone is
  // only counted.
  QMetaObject::invokeMethod(
      this,
      [self, guard, sources, url, method] {
        deferredAssetResponse(*sources, url, method, [self, guard](AssetResponse response) {
          if (!self) return;
          if (!guard) {
            ++self->deferredDropped;
            return;
          }
          ++self->deferredAnswered;
          relay(guard, response);
        });
      },
      Qt::QueuedConnection);
}

QWebEngineProfile* editorProfile() {
  // Every caller shares this profile. The application owns it, and the guarded pointer turns null
  // when it is deleted, so no later call returns a dangling one.
  static QPointer<QWebEngineProfile> profile;
  if (profile) return profile;
  // No storage name: off the record, nothing the page stores reaches the disk.
  profile = new QWebEngineProfile(QCoreApplication::instance());
  profile->setHttpCacheType(QWebEngineProfile::NoCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->setSpellCheckEnabled(false);
  QWebEngineSettings* settings = profile->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  // The scheme must be registered by now. As a child of the profile, the handler lasts as long as
  // the profile that calls it.
  auto* handler = new AssetSchemeHandler(profile);
  profile->installUrlSchemeHandler(QByteArray(kAssetScheme.data(), kAssetScheme.size()), handler);
  return profile;
}

AssetSchemeHandler* editorSchemeHandler() {
  return qobject_cast<AssetSchemeHandler*>(const_cast<QWebEngineUrlSchemeHandler*>(
      editorProfile()->urlSchemeHandler(QByteArray(kAssetScheme.data(), kAssetScheme.size()))));
}

// Only the editor host of the asset scheme may load. An https link clicked in the main frame goes
// to openExternally and is still cancelled; the same address requested by a script or clicked in a
// subframe is only cancelled.
NavigationDecision decideNavigation(const QUrl& url, bool linkClicked, bool mainFrame,
                                    const std::function<void(const QUrl&)>& openExternally) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || scheme.isEmpty()) return NavigationDecision::cancel;
  if (scheme == QLatin1String("morvelin-asset") && url.host().toLower() == QLatin1String("editor"))
    return NavigationDecision::allow;
  if (linkClicked && mainFrame &&
      (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && openExternally)
    openExternally(url);
  return NavigationDecision::cancel;
}

EditorWebPage::EditorWebPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent) {
  settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
}

bool EditorWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type,
                                            bool isMainFrame) {
  return decideNavigation(url, type == NavigationTypeLinkClicked, isMainFrame, openExternally) ==
         NavigationDecision::allow;
}

// Qt needs a page to load the request in; returning null would lose the link before its address is
// known.
QWebEnginePage* EditorWebPage::createWindow(WebWindowType) {
  return new ThrowAwayPage(profile(), this, openExternally);
}

// The caller owns the view, which has no parent and has loaded nothing yet. setPage comes before
// installBootScript, which reaches the scripts through the view's page.
KivoNotesWebView* makeEditorWebView(const EditorLook& look, double zoom) {
  auto* view = new KivoNotesWebView;
  auto* page = new EditorWebPage(editorProfile(), view);
  view->setPage(page);
  page->setBackgroundColor(underPageColor(look));
  page->setZoomFactor(zoom);
  installBootScript(bootScript(look), view);
  return view;
}

void installBootScript(const std::string& source, QWebEngineView* view) {
  QWebEngineScriptCollection& scripts = view->page()->scripts();
  scripts.clear();
  QWebEngineScript script;
  script.setName(QStringLiteral("mv-boot"));
  // At document creation the root element may not exist yet: the script runs once it does.
  script.setSourceCode(QString::fromStdString(
      "(function(){function boot(){\n" + source +
      "\n}if(document.documentElement){boot();return;}"
      "var o=new MutationObserver(function(){if(!document.documentElement)return;"
      "o.disconnect();boot();});o.observe(document,{childList:true});})();"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  scripts.insert(script);
}

namespace {

// A value as it is written inside a script: its JSON text, or null when it has none.
template <class T>
std::string jsonLiteral(const T& value) {
  // The value is dumped inside an array and the brackets are cut off: the text dark gives ["dark"]
  // and then "dark". Text that is not UTF-8 makes dump throw, which ends as null.
  try {
    const std::string array = nlohmann::json::array({nlohmann::json(value)}).dump();
    return array.substr(1, array.size() - 2);
  } catch (const std::exception&) {
    return "null";
  }
}

std::string backgroundHexOf(const EditorLook& look) {
  return ThemeColor::parse(look.backgroundHex) ? look.backgroundHex : std::string("#ffffff");
}

std::string colorSchemeOf(const EditorLook& look) {
  return look.appearance == EditorAppearance::dark ? "dark" : "light";
}

std::string joinLines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

// Values go in as JSON literals, so quotes in them cannot end the script's strings. Should the
// theme variables come out as null, the loop over them does nothing.
std::string bootScript(const EditorLook& look) {
  const std::string hex = backgroundHexOf(look);
  const std::string css =
      "html,body{background-color:" + hex + "}html .cm-editor{background-color:" + hex + "}";
  return joinLines({
      "(function(){",
      "  var r=document.documentElement;",
      "  var v=" + jsonLiteral(validateThemeVariables(look.theme)) + ";",
      "  for(var k in v){r.style.setProperty(k,v[k]);}",
      "  r.style.backgroundColor=" + jsonLiteral(hex) + ";",
      "  r.style.colorScheme=" + jsonLiteral(colorSchemeOf(look)) + ";",
      "  var s=document.createElement(" + jsonLiteral(std::string("style")) + ");",
      "  s.id=" + jsonLiteral(std::string("mv-boot")) + ";",
      "  s.textContent=" + jsonLiteral(css) + ";",
      "  r.appendChild(s);",
      "})();",
  });
}

// Inline theme variables would win over ordinary style sheet rules, so they go, as does the boot
// style element; the background and colour scheme stay. The loop runs backwards because each
// removal shifts the properties after it.
std::string settleScript(const EditorLook& look) {
  return joinLines({
      "(function(){",
      "  var r=document.documentElement;",
      "  for(var i=r.style.length-1;i>=0;i--){var n=r.style[i];if(n.indexOf(" +
          jsonLiteral(std::string("--mv-")) + ")===0){r.style.removeProperty(n);}}",
      "  r.style.backgroundColor=" + jsonLiteral(backgroundHexOf(look)) + ";",
      "  r.style.colorScheme=" + jsonLiteral(colorSchemeOf(look)) + ";",
      "  var b=document.getElementById(" + jsonLiteral(std::string("mv-boot")) + ");",
      "  if(b){b.remove();}",
      "})();",
  });
}

QColor underPageColor(const EditorLook& look) {
  return QColor::fromRgbF(
      static_cast<float>(look.background.red), static_cast<float>(look.background.green),
      static_cast<float>(look.background.blue), static_cast<float>(look.background.alpha));
}

QtEditorPage::QtEditorPage(KivoNotesWebView* view) : view_(view) { watch(view); }

QtEditorPage::~QtEditorPage() {
  for (auto& connection : connections_) disconnect(connection);
  // Nobody is left to hear the answers; the completions hold their owners weakly.
  pageReset("the editor closed");
}

// The old view's signals are cut first, so they cannot reset messages sent to the new one.
void QtEditorPage::watch(KivoNotesWebView* view) {
  for (auto& connection : connections_) disconnect(connection);
  connections_.clear();
  if (!view) return;
  QWebEnginePage* page = view->page();
  connections_.push_back(
      connect(page, &QWebEnginePage::loadStarted, this, [this] { pageReset(kLoadedAgain); }));
  connections_.push_back(connect(page, &QWebEnginePage::renderProcessTerminated, this,
                                 [this] { pageReset("the page's process ended"); }));
  connections_.push_back(
      connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) { completeReload(ok); }));
}

// done gets no value on success and a reason on failure. Without a view, or when the message
// cannot be written as JSON, it is called before send returns; otherwise a report, a failed
// script, silence or a reset ends the message, whichever comes first.
void QtEditorPage::send(const HostToEditorMessage& message, SendCompletion done) {
  std::string json;
  try {
    json = toJson(message).dump();
  } catch (const std::exception& error) {
    done(std::string(error.what()));
    return;
  }
  if (!view_) {
    done(std::string("the editor has no web view"));
    return;
  }
  // Ids are not used twice, so a late report cannot end a newer message.
  const std::string id = std::to_string(++nextId_);
  Pending& pending = pending_[id];
  pending.done = std::move(done);
  pending.generation = generation_;
  pending.timer = new QTimer(this);
  pending.timer->setSingleShot(true);
  connect(pending.timer, &QTimer::timeout, this, [this, id] { timedOut(id); });
  pending.timer->start(deliveryTimeout);

  // A true from the script only says that deliver was called; the page's verdict comes through
  // report. arg with both values fills the places in one pass, so a %2 within the message text is
  // left alone.
  const QString script =
      QStringLiteral(
          "(function(){var m=window.__morvelin;if(!m||typeof m.deliver!=='function')return false;"
          "m.deliver(%1,%2);return true;})()")
          .arg(jsString(id), jsString(json));
  QPointer<QtEditorPage> self(this);
  const std::uint64_t generation = generation_;
  view_->page()->runJavaScript(
      script, QWebEngineScript::MainWorld, [self, id, generation](const QVariant& result) {
        // A result from before a reset is ignored, since pageReset has already ended that message.
        // A script that threw gives an invalid value, which reads as false.
        if (!self || self->generation_ != generation) return;
        if (!result.toBool()) self->finish(id, std::string("the page could not take the message"));
      });
}

// Silence is counted from the page's last word, not from when this message was sent, so a page
// still answering others is not given up.
void QtEditorPage::timedOut(const std::string& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& pending = it->second;
  const auto now = std::chrono::steady_clock::now();
  const auto silent = now - lastHeard_;
  // Keys it was sent after its last word: it is busy with them.
  const bool keysWaiting = view_ && view_->lastKeyToPage > lastHeard_;
  // If the timeout were 10 s and busyTimeouts 3, 10 s of silence would fail the message, but with
  // keys waiting the timer would start again at 10 s and 20 s and the message fail at 30 s.
  if (silent < deliveryTimeout || (keysWaiting && silent < deliveryTimeout * busyTimeouts)) {
    pending.timer->start(deliveryTimeout);
    return;
  }
  finish(id, std::string(kPageDidNotAnswer));
}

// Gives JSON text, which is the word null when the page has no unsent function; no value means
// there is no view or the script returned nothing.
void QtEditorPage::unsentText(UnsentCompletion done) {
  if (!view_) return done(std::nullopt);
  view_->page()->runJavaScript(
      QStringLiteral("(function(){var m=window.__morvelin;"
                     "return JSON.stringify(m&&m.unsent?m.unsent():null);})()"),
      QWebEngineScript::MainWorld, [done = std::move(done)](const QVariant& result) {
        done(result.isValid() ? std::optional(result.toString().toStdString()) : std::nullopt);
      });
}

// An id no longer pending is ignored, so done runs at most once. The entry is erased before done
// is called, because done may send again and change pending_. The timer goes by deleteLater, as
// its own timeout may have led here.
void QtEditorPage::finish(const std::string& id, std::optional<std::string> error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  SendCompletion done = std::move(it->second.done);
  it->second.timer->stop();
  it->second.timer->deleteLater();
  pending_.erase(it);
  if (done) done(std::move(error));
}

// Even a report on a message already ended counts as a sign of life.
void QtEditorPage::report(const QString& requestId, bool ok, const QString& error) {
  heardFromPage();
  finish(requestId.toStdString(),
         ok ? std::nullopt
            : std::optional(error.isEmpty() ? std::string("the page refused the message")
                                            : error.toStdString()));
}

// The new generation makes script results of the old page count for nothing. The map is emptied
// before the completions run, so a message sent from one of them is not ended by this loop.
void QtEditorPage::pageReset(const std::string& why) {
  ++generation_;
  auto taken = std::exchange(pending_, {});
  for (auto& [id, pending] : taken) {
    pending.timer->stop();
    pending.timer->deleteLater();
    if (pending.done) pending.done(why);
  }
}

void QtEditorPage::reload(std::function<void(bool)> waiter) {
  reloadWaiters_.push_back(std::move(waiter));
  ++reloadLoads_;
  if (view_) view_->load(editorPageURL());
}

// Two reloads in a row make the count 2: the first loadFinished lowers it to 1 and returns, the
// second reaches 0 and tells both waiters. A load that reload did not start finds 0 and tells
// nobody.
void QtEditorPage::completeReload(bool ok) {
  // A load started by reload again while one was pending ends the earlier one first; the
  // waiters hear the outcome of the last.
  if (reloadLoads_ == 0 || --reloadLoads_ > 0) return;
  for (auto& waiter : std::exchange(reloadWaiters_, {}))
    if (waiter) waiter(ok);
}

// Reload waiters are dropped without a call, while pending sends hear the reason. pageReset comes
// last, when view_ is already the new one, so a completion that sends again reaches the new view.
void QtEditorPage::setWebView(KivoNotesWebView* view) {
  view_ = view;
  watch(view);
  reloadLoads_ = 0;
  reloadWaiters_.clear();
  pageReset("the web view was replaced");
}

// target is asked on each call, so once the host is gone the page gets an error as its answer. A
// null error string from the handler becomes JSON null, while an empty one stays a string.
QJsonObject BridgeChannelObject::post(const QString& body) {
  std::optional<Handler> handler = target ? target() : std::nullopt;
  if (!handler || !*handler)
    return {{"reply", QJsonValue::Null}, {"error", QStringLiteral("editor host is gone")}};
  auto [reply, error] = (*handler)(body);
  return {{"reply", reply}, {"error", error.isNull() ? QJsonValue(QJsonValue::Null) : error}};
}

void BridgeChannelObject::report(const QString& requestId, bool ok, const QString& error) {
  if (onReport) onReport(requestId, ok, error);
}

}  // namespace kivo
