#include "common/sleep_watcher.h"

#include <memory>

namespace kivo {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";

}  // namespace

SleepWatcher::SleepWatcher(QDBusConnection system, std::function<void(bool)> handler)
    : system_(std::move(system)), handler_(std::move(handler)) {
  system_.connect(kLogin1, kLogin1Path, kLogin1Manager, "PrepareForSleep", this,
                  SLOT(prepareForSleep(bool)));
}

SleepWatcher::~SleepWatcher() {
  system_.disconnect(kLogin1, kLogin1Path, kLogin1Manager, "PrepareForSleep", this,
                     SLOT(prepareForSleep(bool)));
}

ObservationToken SleepWatcher::observe(QDBusConnection system, std::function<void(bool)> handler) {
  auto watcher = std::make_shared<SleepWatcher>(std::move(system), std::move(handler));
  return ObservationToken([watcher]() mutable { watcher.reset(); });
}

void SleepWatcher::prepareForSleep(bool starting) { handler_(starting); }

}  // namespace kivo
