#include "settings/settings_model.h"

#include "foundation/error_text.h"
#include "foundation/log.h"

namespace kivo {

namespace detail {
void logSettingNotSaved(const std::string& key, const std::string& error) noexcept {
  try {
    Log::of("app").error("setting " + key + " not saved: " + error);
  } catch (...) {
  }
}
}  // namespace detail

SettingsModel::SettingsModel(AppDatabase database, MainExecutor& main)
    : settings_(std::move(database)) {
  try {
    snapshot_ = settings_.snapshot();
  } catch (...) {
    snapshot_ = Settings::Snapshot{};
  }
  following_ = true;
  // The token ends with the model, so the handlers never see it gone.
  observation_ = settings_.observe(
      main, [this](const Settings::Snapshot& snapshot) { store(snapshot); },
      [this](std::exception_ptr error) {
        following_ = false;
        Log::of("app").error("settings observation failed: " + errorText(error));
      });
}

void SettingsModel::store(const Settings::Snapshot& snapshot) {
  if (snapshot == snapshot_) return;
  snapshot_ = snapshot;
  observers_.notify();
}

}  // namespace kivo
