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
  // The token ends with the model, so the handlers never see it gone. A delivery was read on the
  // database's thread, perhaps before a write of ours that followed: the table is read again here,
  // after every write of this thread, so that an older value never comes back over a newer one (a
  // field would lose what was typed into it since).
  observation_ = settings_.observe(
      main,
      [this](const Settings::Snapshot& delivered) {
        try {
          store(settings_.snapshot());
        } catch (...) {
          store(delivered);
        }
      },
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
