#include "shell/app_delegate.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSessionManager>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "about/help_menu_view.h"
#include "applock/local_authenticator.h"
#include "attachments/attachment_store.h"
#include "captureinbox/capture_inbox.h"
#include "captureui/capture_settings_view.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "commands/open_files_app.h"
#include "commands/reminder_commands.h"
#include "common/environment_signals.h"
#include "diagnosticsui/diagnostics_commands.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/debounce_scheduler.h"
#include "environment/link_updater.h"
#include "foundation/app_identity.h"
#include "foundation/durable_file.h"
#include "foundation/library_launch.h"
#include "foundation/log.h"
#include "mainwindow/main_window_state.h"
#include "ocr/attachment_text_extractor.h"
#include "ocr/attachment_text_store.h"
#include "ocr/ocr_queue.h"
#include "ocr/ocr_scheduler.h"
#include "parser/url_reference.h"
#include "common/app_display_name.h"
#include "shell/application_bus.h"
#include "shell/sign_in_link_bus.h"
#include "syncui/sync_controller.h"
#include "thumbnails/thumbnails.h"
#include "vault/keyring_vault_key_cache.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }
const Log& socketLog() { return Log::of("socket"); }

constexpr const char* kKeyCacheService = "com.saltfernstudio.kivonotes.note-vault";
constexpr const char* kLogFileName = "kivonotes-app.log";

class RelaunchError : public Error {
 public:
  RelaunchError() : Error("Kivo Notes could not be started again.") {}
};

// A new process of this executable, which outlives this one.
void startThisApplication(const std::vector<std::string>& arguments) {
  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromStdString(argument);
  if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), list))
    throw RelaunchError();
}

// The folder the capture surfaces share with the application: private to the user.
std::optional<std::filesystem::path> shareContainerFor(const LibraryLaunch& launch,
                                                       const Environment& environment) {
  if (launch.syncPolicy == SyncLaunchPolicy::localOnly) {
    auto flag = environment.find("KIVONOTES_SHARE_CONTAINER");
    if (flag == environment.end() || flag->second != "1") return std::nullopt;
  }
  return CaptureInbox::prepareContainer(environment);
}

void showCriticalAlert(const QString& message, const QString& informative) {
  QMessageBox alert(QMessageBox::Critical, "Kivo Notes", message);
  alert.setInformativeText(informative);
  QPushButton* quit = alert.addButton("Quit", QMessageBox::AcceptRole);
  alert.setDefaultButton(quit);
  alert.setEscapeButton(quit);
  alert.exec();
}

}  // namespace

bool isSignInCallback(std::string_view url) {
  constexpr std::string_view prefix = "morvelin://sync-auth";
  if (url.size() < prefix.size() ||
      asciiLowercased(std::string(url.substr(0, prefix.size()))) != prefix)
    return false;
  const std::string_view rest = url.substr(prefix.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '/' || rest.front() == '#';
}

bool runningUnderTestHost() {
  static const bool testHost = std::getenv("KIVONOTES_TEST_HOST") != nullptr;
  return testHost;
}

AttachmentTextExtractor AppDelegate::textExtractor() {
  AttachmentTextExtractor extractor(50'000'000, 209'715'200, 50, 100'000, 16);
  extractor.maxDecodedEdge = 5000;
  extractor.maxRenderEdge = 2500.0;
  extractor.pageRendered = nullptr;
  return extractor;
}

AppDelegate::AppDelegate(std::vector<std::string> arguments, QObject* parent, Clock* clock)
    : QObject(parent),
      main_(this),
      clock_(clock ? *clock : SystemClock::shared()),
      defaults_(UserDefaults::standard()),
      launchItems_(launchOpenItems(arguments)) {
  captureSettings_ =
      std::make_unique<CaptureSettings>(defaults_, AppIdentity::current() == AppIdentity::dev);
  presentRefusal = showCriticalAlert;
  CaptureSettingsView::modelProvider() = [this] { return &captureSettingsModel(); };
  updates_ = UpdatesController::fromInformation(main_, ResourceBundle::main().information());
  updates_->prompt = [](const UpdateAlertContent& content) { return showUpdateAlert(content); };
  updates_->openURL = [](const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  };
  if (runningUnderTestHost()) return;
  diagnostics_ = makeDesktopDiagnosticsController();
  DiagnosticsController::current() = diagnostics_.get();
  appearance_ = std::make_shared<LiveSystemAppearance>();
  notificationCenter_ =
      std::make_shared<LiveNotificationCenter>(QDBusConnection::sessionBus(), clock_, main_);
  notificationCenter_->watchSleep(QDBusConnection::systemBus());
  clipboard_ = std::make_unique<ClipboardChangeCounter>();
  idle_ = std::make_unique<InputIdleTracker>();
  openLibrary(arguments);
}

AppDelegate::~AppDelegate() {
  // The window shows the model; the environment's observers post to this object's thread.
  answersRequests_->store(false);
  CaptureSettingsView::modelProvider() = nullptr;
  automationServer_.reset();
  // Its watcher thread reaches into the environment.
  quitSignals_.reset();
  scenes_.reset();
  app_.reset();
}

bool AppDelegate::logToLibrary(const AppPaths& paths) {
  std::error_code error;
  // Never create anything in a library that did not open this far.
  // A link in the folder's place is never followed.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(paths.logsURL(), error)))
    return false;
  return Log::logToFolder(paths.logsURL().string(), kLogFileName);
}

void AppDelegate::openLibrary(const std::vector<std::string>& arguments) {
  const LaunchContext context = LaunchContext::current(arguments);
  std::optional<AppPaths> paths;
  try {
    const LibraryLaunch launch =
        LibraryLaunch::resolveForApp(context, /*moveLegacyFolder=*/true, exclusiveRename);
    paths = launch.paths;
    AppEnvironment::Inputs inputs;
    inputs.paths = launch.paths;
    if (launch.syncPolicy == SyncLaunchPolicy::enabled) {
      // Only the regular library takes over the earlier build's preferences.
      try {
        migrateLegacyPreferences(AppIdentity::current().bundleIdentifier(), defaults_);
      } catch (const std::exception& error) {
        appLog().error(std::string("legacy preferences were not copied: ") + error.what());
      }
    }
    inputs.shareContainer = shareContainerFor(launch, context.environment);
    const ResourceBundle& bundle = ResourceBundle::main();
    const SyncLaunchSettings sync = syncLaunchSettings(
        launch, ReleaseFeatures::syncSetupAvailable(bundle), context.environment);
    inputs.syncSetupAvailable = sync.setupAvailable;
    // The build's answer, or a cloud folder named for this launch.
    CloudSyncServices cloudServices = CloudSyncServices::live(bundle, context.environment);
    inputs.cloudSyncAvailable = cloudServices.available();
    inputs.makeCloudSyncController = [this, cloudServices = std::move(cloudServices)](
                                         AppEnvironment& environment) {
      CloudSyncScheduler::Events events;
      events.activation = &activation_;
      events.observeSleep = [](std::function<void(bool)> handler) {
        return SleepWatcher::observe(QDBusConnection::systemBus(), std::move(handler));
      };
      return std::make_unique<CloudSyncController>(environment, cloudServices,
                                                   environment.cloudSyncAvailable(),
                                                   CloudSyncScheduler::Timing{}, std::move(events));
    };
    inputs.makeSyncController = [this, bundle = &bundle](AppEnvironment& environment) {
      SyncServices services =
          liveSyncServices(defaults_, SyncServiceAddress::read(*bundle, defaults_));
      services.isAppActive = [this] { return activation_.isActive(); };
      services.openURL = [](const std::string& url) {
        const QString address = QString::fromStdString(url);
        if (QDesktopServices::openUrl(QUrl(address))) return true;
        // Platforms without desktop services (off screen, bare sessions) still have the
        // desktop's opener, which the desktop platforms call themselves.
        return QProcess::startDetached("xdg-open", {address});
      };
      services.awaitSignInLink = [this](const std::string& flowId) {
        return SignInLinkBus::await(flowId,
                                    [this](const std::vector<std::string>& urls) { openURLs(urls); });
      };
      services.scheduler = [this](SyncController& controller, AppEnvironment& library) {
        SyncSchedulerEvents events;
        events.activation = &activation_;
        events.observeSleep = [](std::function<void(bool)> handler) {
          return SleepWatcher::observe(QDBusConnection::systemBus(), std::move(handler));
        };
        events.observeNetwork = observeNetworkReachability;
        return std::make_unique<SyncScheduler>(controller, controller.lifetime(),
                                               library.database(), library.main(), library.clock(),
                                               std::move(events));
      };
      auto controller = std::make_unique<SyncController>(environment, environment.syncPolicy(),
                                                         environment.syncSetupAvailable(),
                                                         std::move(services), computerName());
      controller->launchApplication = startThisApplication;
      // After the operation that asked has returned.
      controller->quitApplication = [this] { main_.post([this] { requestTermination(); }); };
      return controller;
    };
    inputs.appearanceSource = appearance_;
    inputs.installedFontFamilies = installedFontFamilies;
    inputs.applyAppearance = applyAppTheme;
    inputs.observeInstalledFonts = InstalledFontsObserver::observe;
    inputs.syncPolicy = sync.policy;
    inputs.createsLibraryFolder = launch.createsLibraryFolder;
    // Nothing binds a keyring item to a fingerprint here, so the cache never asks for one.
    inputs.vaultKeyCache = std::make_shared<KeyringVaultKeyCache>(kKeyCacheService);
    vaultLifecycle_ = std::make_unique<DesktopLifecycleSource>();
    lockLifecycle_ = std::make_unique<DesktopLifecycleSource>();
    inputs.vaultLifecycle = vaultLifecycle_.get();
    inputs.lockLifecycle = lockLifecycle_.get();
    // The application lock asks for the login password.
    inputs.authenticator = std::make_shared<LocalAuthenticator>();
    inputs.secondsSinceLastInput = [idle = idle_.get()] { return idle->secondsSinceLastInput(); };
    inputs.notificationCenter = notificationCenter_;
    inputs.pasteboardChangeCount = [clipboard = clipboard_.get()] { return clipboard->count(); };
    inputs.isAppActive = [this] { return activation_.isActive(); };
    inputs.main = &main_;
    inputs.clock = &clock_;
    inputs.debounceScheduler = std::make_shared<TaskDebounceScheduler>(clock_, main_);
    inputs.worker = &worker_;
    // What the launch recovery finds goes to the library's log when it has one already.
    const bool hadLog = logToLibrary(launch.paths);
    auto environment = std::make_unique<AppEnvironment>(std::move(inputs));
    if (!hadLog) logToLibrary(launch.paths);
    appLog().notice("library opened: " + launch.paths.root.string());
    environment->seedGettingStartedNotes(launch.createsLibraryFolder);
    // A locked note's previews are drawn from its bytes decrypted in memory.
    environment->lockedAttachments().thumbnailData = [](const std::string& data,
                                                        const std::string& fileName, bool icon) {
      return Thumbnails::thumbnailOfData(data, fileName, icon);
    };
    app_ = std::make_unique<AppModel>(std::move(environment), defaults_,
                                      /*pullsFromBearAtLaunch=*/true);
    // Only a process that registered the editor's scheme before Qt started can show editors.
    if (AssetSchemeHandler::isRegistered()) {
      app_->makeEditor = [](AppEnvironment& environment) {
        QtEditorBridgeController::Options options;
        options.openExternally = [](const QUrl& url) {
          // A bear: address may find no handler here; only the scheme is logged.
          if (!QDesktopServices::openUrl(url))
            Log::of("app").notice("link not opened: nothing on this system opens " +
                                  url.scheme().toStdString() + " links");
        };
        options.checksumInterval = std::chrono::seconds(5);
        options.thumbnails = std::make_shared<Thumbnails>(environment.paths().thumbnailsURL());
        return QtEditorBridgeController::make(environment, std::move(options));
      };
    }
  } catch (const DataDirectoryError& error) {
    dataDirectoryError_ = error;
    startupError_ = error.what();
    appLog().fault("refusing to launch: unusable data directory override");
    return;
  } catch (const std::exception& error) {
    if (paths) logToLibrary(*paths);
    startupError_ = error.what();
    appLog().fault(std::string("could not open the library: ") + error.what());
    return;
  }
  // Links that arrived while the library opened are handled now, in order.
  xCallbackHandler_ =
      std::make_unique<XCallbackHandler>(*app_, AutomationContext::productionContext());
  xCallbackInbox_.handler = [handler = xCallbackHandler_.get()](const std::string& url) {
    handler->handle(url);
  };
  xCallbackInbox_.flush();
  AppEnvironment* environment = &app_->environment();
  environment->onRevealRecoveredNote = [environment](const std::string& noteId) {
    EnvironmentSignals::shared().postRevealRecoveredNote(*environment, noteId);
  };
  attachOpenFiles(openFiles_, *app_, [this] { bringForward(); });
  installReminderCommands(*app_);
  if (notificationCenter_) installReminderResponses(*notificationCenter_, *app_, activation_);
  captureFromAnywhere_ = std::make_unique<CaptureFromAnywhere>(
      CaptureApp::of(*app_),
      std::make_unique<X11ActiveWindow>([app = app_.get()] { app->activate(); }));
  app_->onCaptureWindowClosed = [capture = captureFromAnywhere_.get()](const std::string& id) {
    capture->captureWindowClosed(id);
  };
}

CaptureSettingsModel& AppDelegate::captureSettingsModel() {
  if (!captureSettingsModel_) {
    loginItem_ = std::make_unique<SystemLoginItem>(SystemLoginItem::live());
    captureSettingsModel_ = std::make_unique<CaptureSettingsModel>(
        *captureSettings_, [this] { return captureHotKey_.get(); }, *loginItem_);
  }
  return *captureSettingsModel_;
}

void AppDelegate::openScenes() {
  if (dataDirectoryError_ || scenes_) return;
  std::function<void()> capture;
  if (captureFromAnywhere_) capture = [c = captureFromAnywhere_.get()] { c->capture(); };
  scenes_ = std::make_unique<KivoNotesApp>(app_.get(), startupError_, *captureSettings_,
                                           std::move(capture));
  CommandPlugins& menus = scenes_->commands().plugins;
  menus.quit = [this] { requestTermination(); };
  menus.updates = [this](QMenu& menu, const CommandPlugins::Focus&) {
    addCheckForUpdatesItem(menu, UpdateCommands{*updates_});
  };
  scenes_->launch(runningUnderTestHost());
}

void AppDelegate::bringForward() {
  if (!app_) return;
  if (MainWindowState* front = app_->frontMainWindow()) {
    if (QWidget* window = front->window()) {
      window->show();
      window->raise();
      window->activateWindow();
      return;
    }
  }
  app_->requestWindow(WindowRequest::main());
}

MainWindowHost* AppDelegate::mainWindow() const {
  if (!scenes_) return nullptr;
  const auto windows = scenes_->mainWindows();
  return windows.empty() ? nullptr : windows.front();
}

QString AppDelegate::refusalInformativeText() const {
  QString text = QString::fromStdString(dataDirectoryError_->what());
  if (dataDirectoryError_->kind() == DataDirectoryError::Kind::libraryVanished) {
    return text + " Nothing was created and nothing was changed.";
  }
  // The variable the README and the tool's help name, then the one a library from before set.
  return text +
         " Nothing was opened, not even your real library. Fix the path given with "
         "--data-dir or " +
         QString::fromUtf8(AppPaths::dataDirectoryEnvironmentKey.data(),
                           AppPaths::dataDirectoryEnvironmentKey.size()) +
         " (" +
         QString::fromUtf8(AppPaths::legacyDataDirectoryEnvironmentKey.data(),
                           AppPaths::legacyDataDirectoryEnvironmentKey.size()) +
         " from before), or launch Kivo Notes without it.";
}

void AppDelegate::applicationDidFinishLaunching() {
  if (dataDirectoryError_) {
    presentRefusal("Kivo Notes did not open a library", refusalInformativeText());
    requestTermination();
    return;
  }
  startLibraryUpkeep();
  startCaptureHotKey();
  startServices();
  startLibraryWork();
  observeActivation();
  finishLaunching();
}

void AppDelegate::startLibraryUpkeep() {
  if (!app_) return;
  // Beside the application; launching does not wait for it.
  worker_.run([store = app_->environment().store()] {
    AppEnvironment::removeUnreferencedAttachments(store);
  });
  app_->environment().purgeSearchIndexWhenOwed();
}

void AppDelegate::startCaptureHotKey() {
  if (!captureFromAnywhere_ || runningUnderTestHost()) return;
  globalHotKey_ = std::make_unique<GlobalHotKey>();
  captureHotKey_ = std::make_unique<CaptureHotKeyController>(
      *captureSettings_, *globalHotKey_,
      [capture = captureFromAnywhere_.get()] { capture->capture(); });
  captureHotKey_->refresh();
}

void AppDelegate::startServices() {
  if (app_) startOCR(textExtractor(), app_->environment());
  startAutomationServer();
  if (diagnostics_) diagnostics_->start();
}

void AppDelegate::startLibraryWork() {
  if (!app_) return;
  AppEnvironment& environment = app_->environment();
  // A library that holds a stored account connects and syncs at once, then by itself.
  environment.startSync();
  environment.startDailyBackups(std::chrono::seconds(86'400));
  (void)environment.drainShareInbox();
  // Reminders that came due while the application was closed.
  environment.reminders().catchUp();
}

void AppDelegate::observeActivation() {
  if (!becomeActiveObservation_.isActive()) {
    becomeActiveObservation_ =
        activation_.observeBecomeActive([this] { applicationDidBecomeActive(); });
  }
  // No application menu here: the later menus title "About …" and "Quit …" with this name.
  QGuiApplication::setApplicationDisplayName(QString::fromStdString(appDisplayName()));
  if (!resignActiveObservation_.isActive()) {
    resignActiveObservation_ =
        activation_.observeResignActive([this] { applicationWillResignActive(); });
  }
}

void AppDelegate::finishLaunching() {
  // The copy-as menus install their observer here once they land.
  if (runningUnderTestHost()) {
    appLog().notice("launched as a test host: no library, socket or window");
    return;
  }
  appLog().notice("launch finished");
  if (!launchItems_.empty()) {
    std::vector<std::string> uris;
    for (const auto& item : std::exchange(launchItems_, {})) uris.push_back(launchItemURI(item));
    openURLs(uris);
  }
}

void AppDelegate::applicationDidBecomeActive() {
  if (!app_) return;
  AppEnvironment& environment = app_->environment();
  main_.post([self = QPointer<AppDelegate>(this)] {
    if (self && self->app_) self->app_->environment().reminders().catchUp();
  });
  (void)environment.drainShareInbox();
  // Unlocked notes' journals always; locked ones only while the key is at hand.
  environment.replayJournals(/*lockedOnly=*/false);
  if (environment.vault().access() != nullptr) environment.replayJournals(/*lockedOnly=*/true);
}

void AppDelegate::applicationWillResignActive() {
  if (app_) app_->environment().flushAllSessions();
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> files;
  for (const auto& url : urls) {
    const std::size_t colon = url.find(':');
    const std::string scheme =
        colon == std::string::npos ? "" : asciiLowercased(url.substr(0, colon));
    if (isSignInCallback(url)) {
      // The link carries a one-time code: it goes to the sign-in that waits for its flow, and
      // nowhere else, not even the log.
      auto* sync = app_ ? dynamic_cast<SyncController*>(app_->environment().sync()) : nullptr;
      if (!sync || !sync->receiveSignInCallback(url))
        appLog().notice("a sign-in link was dropped: no sign-in waits for its flow");
    } else if (XCallbackRequest::acceptedSchemes().count(scheme)) {
      xCallbackInbox_.enqueue(url);
    } else {
      files.push_back(url);
    }
  }
  if (!files.empty()) openFiles_.open(files);
}

void AppDelegate::startOCR(const AttachmentTextExtractor& extractor, AppEnvironment& environment) {
  if (environment.ocr()) return;
  auto queue = std::make_shared<OCRQueue>(
      AttachmentTextStore(environment.database()),
      AttachmentStore(environment.paths(), environment.database()),
      std::make_shared<AttachmentTextExtractor>(extractor), std::chrono::milliseconds(250), 20);
  auto scheduler = std::make_unique<OCRScheduler>(
      std::move(queue), AttachmentTextStore(environment.database()), activation_, clock_, main_);
  scheduler->start();
  environment.setOCR(std::move(scheduler));
}

void AppDelegate::startAutomationServer() {
  if (!app_ || runningUnderTestHost() || automationServer_) return;
  automationHandler_ = std::make_shared<AppAutomationHandler>(*app_);
  automationHandler_->openFiles = [this](const std::vector<std::string>& paths) {
    openFiles_.open(paths);
  };
  // Each request is answered on the main thread; the connection's thread waits for it.
  auto handler = [main = &main_, handler = std::weak_ptr<AppAutomationHandler>(automationHandler_),
                  answers = answersRequests_](const AppSocketRequest& request,
                                              std::stop_token stop) {
    const AppSocketResponse unavailable = AppSocketResponse::failure(
        request.id, AppSocketError{"app_unavailable", "Kivo Notes did not answer in time"});
    auto promise = std::make_shared<std::promise<AppSocketResponse>>();
    std::future<AppSocketResponse> answer = promise->get_future();
    main->post([promise, handler, answers, request, stop, unavailable] {
      auto live = handler.lock();
      if (!live || !answers->load()) {
        promise->set_value(unavailable);
        return;
      }
      promise->set_value(live->handle(request, [stop] { return stop.stop_requested(); }));
    });
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (stop.stop_requested() || !answers->load()) return unavailable;
    }
    return answer.get();
  };
  const AppPaths& paths = app_->environment().paths();
  auto server = std::make_unique<AppSocketServer>(paths.root, AppPaths::cachesURL(), handler);
  try {
    server->start();
    automationServer_ = std::move(server);
  } catch (const AppSocketServer::StartError& error) {
    socketLog().notice(std::string("automation socket not started: ") + error.what());
  } catch (const std::exception& error) {
    socketLog().error(std::string("automation socket not started: ") + error.what());
  }
}

void AppDelegate::applicationShouldTerminate() {
  step("begin");
  if (app_) {
    app_->isQuitting = true;
    AppEnvironment& environment = app_->environment();
    // A backup or restore under way stops and undoes what it began (its partial file, its
    // transaction) before the process ends, never cut off halfway; first, as it holds the
    // library's writer that flushing the sessions waits for.
    if (!environment.stoppableWork().stopAll(std::chrono::seconds(4)))
      appLog().error("quit: a backup or restore did not stop in time");
    // Pending link rewrites commit the sessions themselves, so they come first.
    step("flushLinkRewrites");
    if (environment.linkUpdater() && environment.linkUpdater()->monitor) {
      environment.linkUpdater()->monitor->flushPending();
    }
    step("flushSessions");
    environment.flushAllSessions();
    step("stopOCR");
    if (environment.ocr()) environment.ocr()->stop();
    environment.cancelDailyBackups();
  }
  step("stopSocket");
  answersRequests_->store(false);
  if (automationServer_) automationServer_->stop();
  if (app_) {
    step("closeSync");
    app_->environment().closeSync();
  }
}

void AppDelegate::connectQuitRequests() {
  if (quitSignals_) return;
  // A signal stops the backups and restores at once: the main thread may be waiting for the
  // library's writer that one of them holds.
  quitSignals_ =
      std::make_unique<QuitSignals>([this] { requestTermination(); },
                                    [this] {
                                      if (app_) app_->environment().stoppableWork().requestStops();
                                    });
  connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
    if (applicationShouldTerminateAfterLastWindowClosed()) requestTermination();
  });
  connect(qApp, &QGuiApplication::commitDataRequest, this,
          [this](QSessionManager&) { requestTermination(); });
}

void AppDelegate::requestTermination() {
  if (!terminated_) {
    if (!editorsHandedOver_) return handOverEditors();
    terminated_ = true;
    applicationShouldTerminate();
  }
  // Terminate now, however often it is asked.
  QCoreApplication::exit(0);
}

void AppDelegate::handOverEditors() {
  if (std::exchange(handingOver_, true)) return;
  const auto editors =
      app_ ? app_->environment().editors() : std::vector<std::shared_ptr<EditorBridgeController>>{};
  // A page still working through typed keys is waited for: what it shows is what the note keeps.
  auto left = std::make_shared<std::size_t>(editors.size() + 1);
  QPointer<AppDelegate> self(this);
  const auto handedOver = [self, left] {
    if (--*left != 0 || !self) return;
    self->editorsHandedOver_ = true;
    self->requestTermination();
  };
  for (const auto& editor : editors) editor->handOverBeforeClose(handedOver);
  handedOver();
}

}  // namespace kivo
