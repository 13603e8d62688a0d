#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "captureui/hot_key_registering.h"
#include "environment/capture_settings.h"

namespace kivo {

// Keeps the global capture shortcut registered while the settings have it on, and remembers the
// last refusal as the settings pane's sentence. Main thread only.
class CaptureHotKeyController {
 public:
  static constexpr std::string_view takenMessage = "This shortcut is used by another app.";
  static constexpr std::string_view unavailableMessage =
      "Global shortcuts are not available on this desktop.";

  CaptureHotKeyController(CaptureSettings& settings, HotKeyRegistering& registrar,
                          std::function<void()> onPress = {});
  // The registration calls back into this controller: it goes with it.
  ~CaptureHotKeyController();
  CaptureHotKeyController(const CaptureHotKeyController&) = delete;
  CaptureHotKeyController& operator=(const CaptureHotKeyController&) = delete;

  // Registers the stored combination while the shortcut is on, unregisters it otherwise.
  void refresh();
  // Registers the new combination first while the shortcut is on; a refused one leaves the old
  // one registered and stored, and answers false.
  bool setCombo(std::uint32_t keyCode, std::uint64_t modifiers);
  const std::optional<std::string>& lastError() const noexcept { return lastError_; }
  bool isAvailable() const noexcept { return registrar_.isAvailable(); }

  CaptureSettings& settings() noexcept { return settings_; }
  std::function<void()> onPress;

 private:
  // False with lastError set when the registrar refused.
  bool tryRegister(const KeyCombo& combo);

  CaptureSettings& settings_;
  HotKeyRegistering& registrar_;
  std::optional<std::string> lastError_;
};

}  // namespace kivo
