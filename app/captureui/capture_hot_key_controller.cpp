#include "captureui/capture_hot_key_controller.h"

namespace kivo {

CaptureHotKeyController::CaptureHotKeyController(CaptureSettings& settings,
                                                 HotKeyRegistering& registrar,
                                                 std::function<void()> onPress)
    : onPress(std::move(onPress)), settings_(settings), registrar_(registrar) {}

CaptureHotKeyController::~CaptureHotKeyController() { registrar_.unregister(); }

bool CaptureHotKeyController::tryRegister(const KeyCombo& combo) {
  try {
    // The press reads onPress when it happens, so a later assignment still counts.
    registrar_.registerHotKey(combo.keyCode, combo.modifiers, [this] {
      if (onPress) onPress();
    });
    return true;
  } catch (const GlobalHotKeyError& error) {
    lastError_ = std::string(error.kind() == GlobalHotKeyError::Kind::taken ? takenMessage
                                                                            : unavailableMessage);
    return false;
  }
}

void CaptureHotKeyController::refresh() {
  if (settings_.shortcutEnabled()) {
    if (!tryRegister(settings_.combo())) return;
  } else {
    registrar_.unregister();
  }
  lastError_.reset();
}

bool CaptureHotKeyController::setCombo(std::uint32_t keyCode, std::uint64_t modifiers) {
  const KeyCombo wanted{keyCode, modifiers};
  if (settings_.shortcutEnabled()) {
    const KeyCombo previous = settings_.combo();
    if (!tryRegister(wanted)) {
      const std::optional<std::string> refusal = lastError_;
      (void)tryRegister(previous);
      lastError_ = refusal;
      return false;
    }
  }
  settings_.setCombo(wanted);
  lastError_.reset();
  return true;
}

}  // namespace kivo
