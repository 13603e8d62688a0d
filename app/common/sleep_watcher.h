#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>

#include "db/observation_token.h"

namespace kivo {

// logind's PrepareForSleep on a system bus: true before the computer sleeps, false after it
// woke. Without logind no event arrives.
class SleepWatcher final : public QObject {
  Q_OBJECT
 public:
  SleepWatcher(QDBusConnection system, std::function<void(bool sleeping)> handler);
  ~SleepWatcher() override;
  // The watcher as an observation: ending the token ends it. Main thread.
  static ObservationToken observe(QDBusConnection system, std::function<void(bool)> handler);

 private slots:
  void prepareForSleep(bool starting);

 private:
  QDBusConnection system_;
  std::function<void(bool)> handler_;
};

}  // namespace kivo
