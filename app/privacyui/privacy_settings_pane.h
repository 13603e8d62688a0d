/*
 * Declares the widget that puts the privacy settings on screen and opens the sheets for changing
 * and resetting the Note Password. It shares the settings model with the reset sheet and holds the
 * change sheet's model itself, while its observation tokens decide how long outside changes reach
 * it.
 */
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "db/observation_token.h"
#include "privacyui/password_sheet_model.h"
#include "privacyui/password_sheet_view.h"
#include "privacyui/privacy_settings_model.h"
#include "privacyui/reset_note_password_sheet.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kivo {

class AppEnvironment;

// The Privacy tab of the settings window: "Protected Notes", "App Lock" and "Emergency". Its
// sheets (changing the password, the reset) show window-modal over the settings window.
class PrivacySettingsPane final : public QWidget {
  Q_OBJECT
 public:
  explicit PrivacySettingsPane(AppEnvironment& environment, QWidget* parent = nullptr);
  ~PrivacySettingsPane() override;

  const std::shared_ptr<PrivacySettingsModel>& model() const noexcept { return model_; }
  const std::shared_ptr<PasswordSheetModel>& changeSheet() const noexcept { return changeSheet_; }
  // Null while no change sheet is up; resetSheet() likewise for the reset.
  PasswordSheetView* changeSheetView() const { return changeView_.data(); }
  ResetNotePasswordSheet* resetSheet() const { return resetSheet_.data(); }
  QCheckBox* keyringToggle() const noexcept { return keyring_; }
  QComboBox* relockPicker() const noexcept { return relock_; }
  QPushButton* changeButton() const noexcept { return change_; }
  QCheckBox* appLockToggle() const noexcept { return appLock_; }
  QLabel* appLockMessageLabel() const noexcept { return appLockMessage_; }
  QComboBox* appLockPicker() const noexcept { return appLockDelay_; }
  QPushButton* resetButton() const noexcept { return reset_; }
  // The texts of the "Emergency" rows, in order.
  QStringList emergencyRows() const;

  void showChangeSheet();
  void showResetSheet();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  void finishChangeSheet();

  AppEnvironment& environment_;
  std::shared_ptr<PrivacySettingsModel> model_;
  // Set from showChangeSheet() until finishChangeSheet(); while it is set, the sheet's scope is
  // open and must be closed before the pointer is dropped.
  std::shared_ptr<PasswordSheetModel> changeSheet_;
  // The sheets belong to the settings window, which may delete them first; a QPointer then turns
  // null instead of dangling.
  QPointer<PasswordSheetView> changeView_;
  QPointer<ResetNotePasswordSheet> resetSheet_;
  // Taken anew at each show and replaced by an empty token on hide, whereas the other two last
  // from the constructor to the destructor.
  ObservationToken changeToken_;
  ObservationToken modelToken_;
  ObservationToken vaultToken_;

  QCheckBox* keyring_ = nullptr;
  QLabel* keyringError_ = nullptr;
  QComboBox* relock_ = nullptr;
  QPushButton* change_ = nullptr;
  QLabel* noPasswordFooter_ = nullptr;
  QCheckBox* appLock_ = nullptr;
  QComboBox* appLockDelay_ = nullptr;
  QLabel* appLockMessage_ = nullptr;
  QVBoxLayout* emergencyRows_ = nullptr;
  QPushButton* reset_ = nullptr;
};

}  // namespace kivo
