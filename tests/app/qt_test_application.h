#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace kivo::test {

// A QApplication, off screen, for the life of a test: made and taken down in order, so that
// Qt's own caches go with it.
class QtApplication {
 public:
  QtApplication() {
    // Accessibility tests ask for an X server of their own: Qt's bridge lives only there.
    const char* platform = ::getenv("KIVO_TEST_QPA_PLATFORM");
    ::setenv("QT_QPA_PLATFORM", platform != nullptr ? platform : "offscreen", 1);
    application_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
  }

 private:
  int argc_ = 1;
  char name_[16] = "kivo-app-tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

// Runs the application's loop with `first` as its first task; a loop nothing ends stops after
// `limit` with the status -1.
inline int runLoop(const std::function<void()>& first,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  QCoreApplication* application = QCoreApplication::instance();
  QTimer::singleShot(0, application, first);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, application, [] { QCoreApplication::exit(-1); });
  watchdog.start(limit);
  return QApplication::exec();
}

}  // namespace kivo::test
