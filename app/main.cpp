// kivonotes-app: the desktop application. Until its windows exist it composes the library
// headless and runs until it is asked to quit.
#include <QGuiApplication>
#include <QSessionManager>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qt/app_delegate.h"
#include "qt/desktop_services.h"

int main(int argc, char** argv) {
  // Without a display (a server, a terminal session) there is no window to show anyway.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  std::vector<std::string> arguments(argv, argv + argc);
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName("Kivo Notes");
  QGuiApplication::setQuitOnLastWindowClosed(false);

  kivo::AppDelegate delegate(arguments);
  if (delegate.refusesToLaunch()) {
    std::fprintf(stderr, "%s\n", delegate.refusalText().c_str());
    return 0;
  }
  kivo::QuitSignals quitSignals([&delegate] { delegate.quit(); });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &delegate,
                   [&delegate](QSessionManager&) { delegate.quit(); });
  return QGuiApplication::exec();
}
