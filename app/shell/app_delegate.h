#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appmodel/app_automation_handler.h"
#include "appmodel/app_model.h"
#include "automation/socket/app_socket_server.h"
#include "backupui/open_files_handler.h"
#include "captureui/capture_from_anywhere.h"
#include "captureui/capture_hot_key_controller.h"
#include "captureui/capture_settings_model.h"
#include "captureui/global_hot_key.h"
#include "captureui/system_login_item.h"
#include "captureui/x11_active_window.h"
#include "common/qt_application_activation.h"
#include "common/qt_main_executor.h"
#include "desktopservices/desktop_services.h"
#include "diagnosticsui/diagnostics_controller.h"
#include "environment/capture_settings.h"
#include "environment/x_callback_inbox.h"
#include "foundation/app_paths.h"
#include "foundation/background_worker.h"
#include "foundation/clock.h"
#include "foundation/user_defaults.h"
#include "reminderui/live_notification_center.h"
#include "scenes/kivo_notes_app.h"
#include "updates/updates_controller.h"
#include "xcallback/x_callback_handler.h"

namespace kivo {

class AttachmentTextExtractor;

// Whether this process is a test host (KIVONOTES_TEST_HOST present, whatever its value): it
// then opens no library, serves no socket, shows no window and does not quit with its last
// window. Read once per process.
bool runningUnderTestHost();
// Whether `url` is the sync service's sign-in link ("morvelin://sync-auth…"), which ends a
// sign-in in the browser rather than going to the x-callback inbox.
bool isSignInCallback(std::string_view url);

// Starts and stops the application process: resolves the library, composes the environment and
// the model, starts the background services when launching finishes, and stops them in a fixed
// order when the application terminates. Main thread only.
class AppDelegate final : public QObject {
  Q_OBJECT
 public:
  // `arguments` starts with the program path. Delayed work runs on `clock`, the system clock
  // when null.
  explicit AppDelegate(std::vector<std::string> arguments, QObject* parent = nullptr,
                       Clock* clock = nullptr);
  ~AppDelegate() override;

  // The application's windows and tray item, with the main window unless this is a test host
  // or the library location is unusable.
  void openScenes();
  // The loop's first task.
  void applicationDidFinishLaunching();
  // Each time the application comes to the front: the reminders' catch-up (after the current
  // work), the captures that arrived meanwhile, then the journals left by other programs.
  void applicationDidBecomeActive();
  // When another program comes to the front: every open note is committed.
  void applicationWillResignActive();
  // Links and files given to the application (at launch or by a later launch), in order: a
  // sign-in link to the sign-in waiting for it, other links of our schemes to the x-callback
  // inbox, the rest to the opened-files handler.
  void openURLs(const std::vector<std::string>& urls);
  // The termination sequence; then the loop may end at once.
  void applicationShouldTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return !runningUnderTestHost(); }
  // What every way of quitting asks for (the last window closing, a signal, the session
  // ending): the termination sequence, once per process, then the loop ends.
  void requestTermination();
  // SIGTERM, SIGINT and SIGHUP, the last window closing and the session ending ask for
  // termination.
  void connectQuitRequests();

  AppModel* app() const noexcept { return app_.get(); }
  const std::optional<std::string>& startupError() const noexcept { return startupError_; }
  const std::optional<DataDirectoryError>& dataDirectoryError() const noexcept {
    return dataDirectoryError_;
  }
  CaptureSettings& captureSettings() noexcept { return *captureSettings_; }
  XCallbackInbox& xCallbackInbox() noexcept { return xCallbackInbox_; }
  XCallbackHandler* xCallbackHandler() const noexcept { return xCallbackHandler_.get(); }
  OpenFilesHandler& openFiles() noexcept { return openFiles_; }
  // Another launch asked for the application: its main window comes forward, or one opens.
  void bringForward();
  // The oldest main window still open.
  MainWindowHost* mainWindow() const;
  KivoNotesApp* scenes() const noexcept { return scenes_.get(); }
  // The one update controller; "Check for Updates…" items run its checks.
  UpdatesController& updates() noexcept { return *updates_; }
  const DiagnosticsController* diagnostics() const noexcept { return diagnostics_.get(); }
  const AppSocketServer* automationServer() const noexcept { return automationServer_.get(); }
  CaptureHotKeyController* captureHotKey() const noexcept { return captureHotKey_.get(); }
  // The Capture tab's model, made the first time the settings window asks for it.
  CaptureSettingsModel& captureSettingsModel();
  // The extractor limits text recognition runs with.
  static AttachmentTextExtractor textExtractor();

  // Told the name of each termination step just before it runs ("flushLinkRewrites",
  // "flushSessions", "stopOCR", "stopSocket", "closeSync"), and "begin" first.
  std::function<void(std::string_view step)> onTerminationStep;
  // Shows the critical alert of an unusable library location and returns once it is answered.
  std::function<void(const QString& message, const QString& informative)> presentRefusal;

 private:
  void openLibrary(const std::vector<std::string>& arguments);
  // The steps of applicationDidFinishLaunching, in launch order: the library's upkeep beside
  // the application, the capture shortcut, text recognition, the automation socket and
  // diagnostics, then sync, backups, shared items and reminders, the activation observers,
  // and last the items the launch was given.
  void startLibraryUpkeep();
  void startCaptureHotKey();
  void startServices();
  void startLibraryWork();
  void observeActivation();
  void finishLaunching();
  void startOCR(const AttachmentTextExtractor& extractor, AppEnvironment& environment);
  void startAutomationServer();
  bool logToLibrary(const AppPaths& paths);
  QString refusalInformativeText() const;
  void step(std::string_view name) {
    if (onTerminationStep) onTerminationStep(name);
  }

  QtMainExecutor main_;
  Clock& clock_;
  ThreadWorker worker_;
  QtApplicationActivation activation_;
  UserDefaults defaults_;
  std::unique_ptr<CaptureSettings> captureSettings_;
  std::unique_ptr<CaptureFromAnywhere> captureFromAnywhere_;
  std::unique_ptr<GlobalHotKey> globalHotKey_;
  std::unique_ptr<CaptureHotKeyController> captureHotKey_;
  std::unique_ptr<SystemLoginItem> loginItem_;
  std::unique_ptr<CaptureSettingsModel> captureSettingsModel_;
  std::unique_ptr<DiagnosticsController> diagnostics_;
  std::unique_ptr<UpdatesController> updates_;
  std::optional<DataDirectoryError> dataDirectoryError_;
  XCallbackInbox xCallbackInbox_;
  std::unique_ptr<XCallbackHandler> xCallbackHandler_;
  // The links and files this launch was given, handed over once launching finished.
  std::vector<std::string> launchItems_;
  OpenFilesHandler openFiles_{main_, clock_};
  std::optional<std::string> startupError_;

  std::shared_ptr<LiveSystemAppearance> appearance_;
  std::shared_ptr<LiveNotificationCenter> notificationCenter_;
  std::unique_ptr<ClipboardChangeCounter> clipboard_;
  std::unique_ptr<InputIdleTracker> idle_;
  std::unique_ptr<DesktopLifecycleSource> vaultLifecycle_;
  std::unique_ptr<DesktopLifecycleSource> lockLifecycle_;
  std::unique_ptr<AppModel> app_;
  std::unique_ptr<KivoNotesApp> scenes_;
  std::unique_ptr<QuitSignals> quitSignals_;
  std::shared_ptr<AppAutomationHandler> automationHandler_;
  // Cleared before the server stops: requests still waiting for the main thread give up.
  std::shared_ptr<std::atomic<bool>> answersRequests_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<AppSocketServer> automationServer_;
  bool terminated_ = false;
  // The editors' pages hand over what they hold before the termination sequence.
  void handOverEditors();
  bool handingOver_ = false;
  bool editorsHandedOver_ = false;
  ObservationToken becomeActiveObservation_;
  ObservationToken resignActiveObservation_;
};

}  // namespace kivo
