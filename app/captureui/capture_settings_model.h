#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "captureui/capture_hot_key_controller.h"
#include "db/observation_token.h"
#include "environment/capture_settings.h"
#include "vault/handler_list.h"

namespace kivo {

// The application's own login item.
class LoginItemControlling {
 public:
  virtual ~LoginItemControlling() = default;
  virtual bool isEnabled() const = 0;
  virtual bool requiresApproval() const = 0;
  // Throws with the system's reason when the item cannot be changed.
  virtual void setEnabled(bool enabled) = 0;
  virtual void openSystemSettings() = 0;
};

// What one recorded key press did; recording goes on only after `rejected`.
enum class RecordedKeyOutcome { accepted, cancelled, turnedOff, rejected };

// The Capture tab's rules and its one message line. Main thread only.
class CaptureSettingsModel {
 public:
  // Key positions of the keys that end recording, as stored combinations count keys.
  static constexpr std::uint16_t deleteKey = 51;
  static constexpr std::uint16_t forwardDeleteKey = 117;
  static constexpr std::uint16_t escapeKey = 53;
  static constexpr std::string_view approvalMessage =
      "Allow Kivo Notes in System Settings \u25B8 General \u25B8 Login Items.";
  static constexpr std::string_view loginFailurePrefix =
      "Kivo Notes could not change Open at login: ";

  // `hotKey` answers the controller of the moment, none before launching finished.
  CaptureSettingsModel(CaptureSettings& settings, std::function<CaptureHotKeyController*()> hotKey,
                       LoginItemControlling& loginItem);

  CaptureSettings& settings() noexcept { return settings_; }
  const std::optional<std::string>& message() const noexcept { return message_; }
  bool needsLoginApproval() const noexcept { return needsLoginApproval_; }
  // False where the desktop has no global shortcuts: the recorder stays disabled.
  bool shortcutsAvailable() const;

  void setShortcutEnabled(bool enabled);
  RecordedKeyOutcome handleKey(std::uint16_t keyCode, std::uint64_t modifiers);
  void setOpenAtLogin(bool enabled);
  // Runs each time the tab comes on screen.
  void refreshLoginItem();
  void openLoginItemSettings() { loginItem_.openSystemSettings(); }

  ObservationToken observe(std::function<void()> onChange) {
    return observers_.observe(std::move(onChange));
  }
  // Told the refusals a screen reader should read out.
  std::function<void(const std::string&)> announce;

 private:
  void setMessage(std::optional<std::string> message);
  void say(const std::string& message);

  CaptureSettings& settings_;
  std::function<CaptureHotKeyController*()> hotKey_;
  LoginItemControlling& loginItem_;
  std::optional<std::string> message_;
  bool needsLoginApproval_ = false;
  ChangeObservers observers_;
};

}  // namespace kivo
