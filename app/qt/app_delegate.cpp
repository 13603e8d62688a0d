/*
 * Brings the application up around one library and takes it down again. The constructor makes the
 * desktop services, then openLibrary() resolves the paths, fills a set of inputs with those
 * services and builds the environment from them. A standard exception on the way does not leave
 * the constructor: its text is kept as the startup error, and a data directory error is also kept
 * whole for the refusal text. The environment holds raw pointers to members of the delegate, so it
 * has to end before they do.
 */
#include "qt/app_delegate.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <filesystem>
#include <system_error>

#include "foundation/app_identity.h"
#include "foundation/durable_file.h"
#include "foundation/library_launch.h"
#include "foundation/log.h"
#include "vault/keychain_vault_key_cache.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

constexpr const char* kKeyCacheService = "com.saltfernstudio.kivonotes.note-vault";
constexpr const char* kLogFileName = "kivonotes-app.log";

// The folder the capture surfaces share with the application: private to the user.
std::optional<std::filesystem::path> shareContainerFor(const LibraryLaunch& launch,
                                                       const Environment& environment) {
  // A local-only launch gets a share folder only when the variable is exactly "1"; unset or "true"
  // yields none.
  if (launch.syncPolicy == SyncLaunchPolicy::localOnly) {
    auto flag = environment.find("KIVONOTES_SHARE_CONTAINER");
    if (flag == environment.end() || flag->second != "1") return std::nullopt;
  }
  const std::filesystem::path folder =
      AppPaths::applicationSupportURL(environment) / AppIdentity::current().appGroupIdentifier();
  std::error_code error;
  // The error is not looked at: without the parent folders the mkdir below fails, and that is
  // logged.
  std::filesystem::create_directories(folder.parent_path(), error);
  // An existing folder is fine. The mode given here applies only to a folder made now, so the
  // chmod afterwards narrows one that was already there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    appLog().error("no share container: " + folder.string());
    return std::nullopt;
  }
  ::chmod(folder.c_str(), 0700);
  return folder;
}

}  // namespace

// The services come before openLibrary(), which takes pointers to them.
AppDelegate::AppDelegate(std::vector<std::string> arguments, QObject* parent)
    : QObject(parent), main_(this) {
  appearance_ = std::make_shared<PortalAppearance>();
  notificationCenter_ = std::make_shared<InertNotificationCenterClient>();
  clipboard_ = std::make_unique<ClipboardChangeCounter>();
  idle_ = std::make_unique<InputIdleTracker>();
  openLibrary(arguments);
}

AppDelegate::~AppDelegate() {
  // The environment's observers post to this object's thread: end them first.
  environment_.reset();
}

bool AppDelegate::logToLibrary(const AppPaths& paths) {
  // With an error code the check answers false instead of throwing. openLibrary() also calls this
  // from a catch handler, where a throw would escape the constructor.
  std::error_code error;
  // Never create anything in a library that did not open this far.
  if (!std::filesystem::is_directory(paths.logsURL(), error)) return false;
  Log::logToFolder(paths.logsURL().string(), kLogFileName);
  return true;
}

void AppDelegate::openLibrary(const std::vector<std::string>& arguments) {
  const LaunchContext context = LaunchContext::current(arguments);
  // Declared outside the try so the handler can tell how far the launch came: still empty means
  // resolving failed and there is no library folder to log to.
  std::optional<AppPaths> paths;
  try {
    const LibraryLaunch launch =
        LibraryLaunch::resolveForApp(context, /*moveLegacyFolder=*/true, exclusiveRename);
    paths = launch.paths;
    AppEnvironment::Inputs inputs;
    inputs.paths = launch.paths;
    inputs.appearanceSource = appearance_;
    inputs.installedFontFamilies = installedFontFamilies;
    // No window yet: nothing on screen takes the appearance.
    inputs.applyAppearance = [](bool) {};
    inputs.syncPolicy = launch.syncPolicy;
    inputs.createsLibraryFolder = launch.createsLibraryFolder;
    inputs.vaultKeyCache = std::make_shared<KeychainVaultKeyCache>(kKeyCacheService);
    // The inputs get bare pointers to these two, to the idle tracker, the clipboard counter and
    // both executors. All are members, so they stay alive as long as the environment uses them.
    vaultLifecycle_ = std::make_unique<DesktopLifecycleSource>();
    lockLifecycle_ = std::make_unique<DesktopLifecycleSource>();
    inputs.vaultLifecycle = vaultLifecycle_.get();
    inputs.lockLifecycle = lockLifecycle_.get();
    inputs.secondsSinceLastInput = [idle = idle_.get()] { return idle->secondsSinceLastInput(); };
    inputs.notificationCenter = notificationCenter_;
    inputs.shareContainer = shareContainerFor(launch, context.environment);
    inputs.pasteboardChangeCount = [clipboard = clipboard_.get()] { return clipboard->count(); };
    inputs.isAppActive = [] {
      return QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    inputs.main = &main_;
    inputs.worker = &worker_;
    // What the launch recovery finds goes to the library's log when it has one already.
    const bool hadLog = logToLibrary(launch.paths);
    environment_ = std::make_unique<AppEnvironment>(std::move(inputs));
    // A second attempt, for a library whose log folder came into being while the environment was
    // built.
    if (!hadLog) logToLibrary(launch.paths);
    appLog().notice("library opened: " + launch.paths.root.string());
    // Launching has finished: the sweep runs beside the application.
    worker_.run(
        [store = environment_->store()] { AppEnvironment::removeUnreferencedAttachments(store); });
  } catch (const DataDirectoryError& error) {
    // Keeping the error object is what makes refusesToLaunch() true. The general handler below
    // sets only startupError_, so refusalText() stays empty for those failures.
    dataDirectoryError_ = error;
    startupError_ = error.what();
    appLog().fault("refusing to launch: unusable data directory override");
  } catch (const std::exception& error) {
    if (paths) logToLibrary(*paths);
    startupError_ = error.what();
    appLog().fault(std::string("could not open the library: ") + error.what());
  }
}

std::string AppDelegate::refusalText() const {
  if (!dataDirectoryError_) return {};
  std::string text = "Kivo Notes did not open a library\n";
  text += dataDirectoryError_->what();
  // The ending depends on the kind: a vanished library gets the assurance that nothing changed,
  // and the other kinds get advice about the override.
  if (dataDirectoryError_->kind() == DataDirectoryError::Kind::libraryVanished) {
    text += " Nothing was created and nothing was changed.";
  } else {
    text +=
        " Nothing was opened, not even your real library. Fix the path given with --data-dir "
        "or MORVELIN_DATA_DIR, or launch Kivo Notes without it.";
  }
  return text;
}

void AppDelegate::quit() {
  if (quitting_) return;
  // Set before the flush, so a quit request arriving during it returns at once. There is no
  // environment to flush when the library did not open.
  quitting_ = true;
  if (environment_) environment_->flushAllSessions();
  QCoreApplication::quit();
}

}  // namespace kivo
