#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "db/observation_token.h"
#include "privacyui/password_sheet_model.h"
#include "privacyui/password_sheet_view.h"
#include "settings/advanced_settings.h"

namespace kivo {

class SettingsModel;
class SettingsSection;

// The Advanced tab: "Bear", "Recovered Edit Journals", "Backups", "Data" and "Diagnostics".
class AdvancedSettingsPane final : public QWidget {
  Q_OBJECT
 public:
  AdvancedSettingsPane(SettingsModel& settings, AppEnvironment& environment,
                       QWidget* parent = nullptr);

  AdvancedSettings& model() noexcept { return model_; }
  // Reads the environment again and redraws, as each appearance does.
  void reload();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refreshBear();
  void refreshRecovery();
  void refreshBackups();
  void presentAlerts();
  void showUnlockSheet();
  void finishUnlockSheet();

  SettingsModel& settings_;
  AppEnvironment& environment_;
  AdvancedSettings model_;
  QLineEdit* bearPath_ = nullptr;
  QLabel* bearWarning_ = nullptr;
  SettingsSection* recovery_ = nullptr;
  QWidget* recoveryRows_ = nullptr;
  QLabel* lastBackup_ = nullptr;
  QLabel* backupFailure_ = nullptr;
  ObservationToken settingsObservation_;
  std::shared_ptr<PasswordSheetModel> unlockSheet_;
  QPointer<PasswordSheetView> unlockView_;
};

}  // namespace kivo
