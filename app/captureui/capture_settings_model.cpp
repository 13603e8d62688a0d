#include "captureui/capture_settings_model.h"

namespace kivo {

CaptureSettingsModel::CaptureSettingsModel(CaptureSettings& settings,
                                           std::function<CaptureHotKeyController*()> hotKey,
                                           LoginItemControlling& loginItem)
    : settings_(settings), hotKey_(std::move(hotKey)), loginItem_(loginItem) {}

bool CaptureSettingsModel::shortcutsAvailable() const {
  CaptureHotKeyController* controller = hotKey_ ? hotKey_() : nullptr;
  return controller == nullptr || controller->isAvailable();
}

void CaptureSettingsModel::setMessage(std::optional<std::string> message) {
  if (message != approvalMessage) needsLoginApproval_ = false;
  message_ = std::move(message);
  observers_.notify();
}

void CaptureSettingsModel::say(const std::string& message) {
  setMessage(message);
  if (announce) announce(message);
}

void CaptureSettingsModel::setShortcutEnabled(bool enabled) {
  settings_.setShortcutEnabled(enabled);
  CaptureHotKeyController* controller = hotKey_ ? hotKey_() : nullptr;
  if (controller != nullptr) controller->refresh();
  setMessage(controller != nullptr ? controller->lastError() : std::nullopt);
}

RecordedKeyOutcome CaptureSettingsModel::handleKey(std::uint16_t keyCode, std::uint64_t modifiers) {
  CaptureHotKeyController* controller = hotKey_ ? hotKey_() : nullptr;
  if (keyCode == deleteKey || keyCode == forwardDeleteKey) {
    settings_.setShortcutEnabled(false);
    if (controller != nullptr) controller->refresh();
    setMessage(controller != nullptr ? controller->lastError() : std::nullopt);
    return RecordedKeyOutcome::turnedOff;
  }
  if (keyCode == escapeKey) {
    setMessage(std::nullopt);
    return RecordedKeyOutcome::cancelled;
  }
  const KeyComboAcceptance answer = acceptKeyPress(keyCode, modifiers);
  if (!answer.combo) {
    say(answer.message);
    return RecordedKeyOutcome::rejected;
  }
  if (controller != nullptr) {
    if (!controller->setCombo(answer.combo->keyCode, answer.combo->modifiers)) {
      say(controller->lastError().value_or(std::string(CaptureHotKeyController::takenMessage)));
      return RecordedKeyOutcome::rejected;
    }
  } else {
    settings_.setCombo(*answer.combo);
  }
  setMessage(std::nullopt);
  return RecordedKeyOutcome::accepted;
}

void CaptureSettingsModel::setOpenAtLogin(bool enabled) {
  std::optional<std::string> message;
  try {
    loginItem_.setEnabled(enabled);
  } catch (const std::exception& error) {
    message = std::string(loginFailurePrefix) + error.what();
  }
  // The toggle shows what the system holds, not what was asked.
  settings_.setOpenAtLogin(loginItem_.isEnabled());
  if (enabled && loginItem_.requiresApproval()) {
    message_ = std::string(approvalMessage);
    needsLoginApproval_ = true;
    observers_.notify();
    if (announce) announce(*message_);
    return;
  }
  setMessage(std::move(message));
}

void CaptureSettingsModel::refreshLoginItem() {
  settings_.setOpenAtLogin(loginItem_.isEnabled());
  if (message_ == approvalMessage)
    setMessage(std::nullopt);
  else
    observers_.notify();
}

}  // namespace kivo
