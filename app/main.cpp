// kivonotes-app: the desktop application.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backupui/open_files_socket.h"
#include "editorhost/editor_web_view.h"
#include "foundation/app_identity.h"
#include "foundation/library_launch.h"
#include "foundation/log.h"
#include "shell/app_command_line.h"
#include "shell/app_delegate.h"
#include "shell/application_bus.h"
#include "shell/sign_in_link_bus.h"

int main(int argc, char** argv) {
  // Every thread that allocates would get a heap arena of its own, and what a thread frees stays
  // resident in its arena: the sync, backup and indexing threads would each keep their own peak
  // (about 50 MB more at the first sync of 10,000 notes). Two arenas are shared by all.
  ::mallopt(M_ARENA_MAX, 2);
  // Help, the version and usage errors need no display and touch no library.
  const kivo::AppCommandLine commandLine =
      kivo::AppCommandLine::parse(std::vector<std::string>(argv, argv + argc));
  switch (commandLine.kind) {
    case kivo::AppCommandLine::Kind::help:
    case kivo::AppCommandLine::Kind::version:
      std::fputs((commandLine.text + "\n").c_str(), stdout);
      return 0;
    case kivo::AppCommandLine::Kind::usageError:
      std::fputs((commandLine.text + "\n").c_str(), stderr);
      return kivo::AppCommandLine::usageExitCode;
    case kivo::AppCommandLine::Kind::run:
      break;
  }
  // Without a display (a server, a terminal session) the application runs off screen.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // Qt WebEngine cannot start its sandbox as root and ends the process at the first web view:
  // a root session runs the editors without it, everyone else keeps it.
  if (::geteuid() == 0) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    kivo::Log::of("app").notice("running as root: Qt WebEngine's sandbox is off");
  }
  // The editor's scheme and shared contexts must be set before the application exists.
  kivo::AssetSchemeHandler::registerScheme();
  kivo::allowPageAccessibility();
  if (!kivo::drawInSoftwareWithoutGPU()) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The terminal of `make run` would fill with the engine's lines at every launch.
  kivo::quietEngineStartUp();
  QApplication application(argc, argv);
  kivo::settleSoftwareDrawing();
  // Read after Qt took its own options out, so that none of them passes for a file to open.
  const std::vector<std::string> arguments(argv, argv + argc);
  QApplication::setApplicationName("Kivo Notes");
  // The desktop groups the windows under the installed entry and shows its icon.
  QGuiApplication::setDesktopFileName(
      QString::fromStdString(kivo::AppIdentity::current().bundleIdentifier()));
  QApplication::setWindowIcon(QIcon(
      QString::fromStdString((kivo::ResourceBundle::main().folder / "AppIcon.svg").string())));
  // The delegate decides what closing the last window means.
  QApplication::setQuitOnLastWindowClosed(false);

  // A launch for a library whose application already runs hands its links and files over.
  kivo::ApplicationBus bus;
  std::optional<std::filesystem::path> library;
  if (!kivo::runningUnderTestHost()) {
    try {
      library = kivo::AppPaths::resolveLibrary(kivo::LaunchContext::current(arguments)).root;
    } catch (const std::exception&) {
      library.reset();  // the delegate reports the unusable location itself
    }
  }
  // The browser's sign-in link belongs to the library that waits for it, whichever it is.
  if (kivo::SignInLinkBus::handToWaitingLibrary(kivo::launchOpenItems(arguments))) return 0;
  if (library && kivo::handFilesToRunningApplication(kivo::launchOpenItems(arguments), *library))
    return 0;
  if (library && bus.handToRunningApplication(kivo::launchOpenItems(arguments), *library)) {
    return 0;
  }
  // Two processes never hold one library: its name is taken before it opens. One that another
  // launch took meanwhile gets this launch's items once it answers.
  if (library && !bus.claimLibrary(*library)) {
    if (bus.handToRunningApplication(kivo::launchOpenItems(arguments), *library)) return 0;
    std::fputs("Kivo Notes already has this library open in another process.\n", stderr);
    return 1;
  }

  kivo::AppDelegate delegate(arguments);
  delegate.connectQuitRequests();
  if (delegate.app()) {
    bus.serve(
        delegate.app()->environment().paths().root,
        [&delegate](const std::vector<std::string>& uris) { delegate.openURLs(uris); },
        [&delegate] { delegate.bringForward(); });
  }
  delegate.openScenes();
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return QApplication::exec();
}
