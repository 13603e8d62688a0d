#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <functional>

namespace kivo::test {

// The process's one QApplication, off screen.
inline QApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "kivo-app-tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return application;
}

// Runs the application's loop with `first` as its first task; a loop nothing ends stops after
// `limit` with the status -1.
inline int runLoop(const std::function<void()>& first,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  QApplication& application = qtApplication();
  QTimer::singleShot(0, &application, first);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, &application, [] { QCoreApplication::exit(-1); });
  watchdog.start(limit);
  return QApplication::exec();
}

}  // namespace kivo::test
