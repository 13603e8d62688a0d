#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "db/app_database.h"
#include "db/observation_token.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "vault/handler_list.h"

namespace kivo {

namespace detail {
void logSettingNotSaved(const std::string& key, const std::string& error) noexcept;
}

// The interface's view of the library settings: a snapshot of every setting, one-setting writes,
// and every later change of the settings table made through this process's library database.
// Main thread only.
class SettingsModel {
 public:
  // Never fails: an unreadable table starts from the defaults, silently.
  SettingsModel(AppDatabase database, MainExecutor& main);
  SettingsModel(const SettingsModel&) = delete;
  SettingsModel& operator=(const SettingsModel&) = delete;

  const Settings::Snapshot& snapshot() const noexcept { return snapshot_; }
  const Settings& settings() const noexcept { return settings_; }
  bool isFollowingChanges() const noexcept { return following_; }

  // Told after the snapshot took a different value.
  ObservationToken observe(std::function<void()> onChange) { return observers_.observe(onChange); }

  // Writes the one setting and reads the snapshot again; a failure is logged and changes nothing.
  template <class T>
  void set(const SettingKey<T>& key, const T& value) noexcept {
    try {
      settings_.set(key, value);
      store(settings_.snapshot());
    } catch (const std::exception& error) {
      detail::logSettingNotSaved(key.name, error.what());
    } catch (...) {
      detail::logSettingNotSaved(key.name, "unknown error");
    }
  }

  // A getter and setter pair for one control: reading gives the snapshot's field, writing sets
  // the setting.
  template <class T>
  struct Binding {
    SettingsModel* model;
    T Settings::Snapshot::*field;
    SettingKey<T> key;
    T get() const { return model->snapshot_.*field; }
    void set(const T& value) const { model->set(key, value); }
  };
  template <class T>
  Binding<T> binding(T Settings::Snapshot::*field, const SettingKey<T>& key) {
    return Binding<T>{this, field, key};
  }

 private:
  void store(const Settings::Snapshot& snapshot);

  Settings settings_;
  Settings::Snapshot snapshot_;
  ChangeObservers observers_;
  bool following_ = false;
  ObservationToken observation_;
};

}  // namespace kivo
