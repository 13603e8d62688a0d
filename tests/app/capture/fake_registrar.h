#pragma once

#include <functional>
#include <optional>

#include "captureui/hot_key_registering.h"
#include "environment/capture_settings.h"

namespace kivo::test {

// A desktop that refuses the combinations it was told are taken.
class FakeRegistrar final : public HotKeyRegistering {
 public:
  void registerHotKey(std::uint32_t keyCode, std::uint64_t modifiers,
                      std::function<void()> handler) override {
    ++registrations;
    held.reset();
    const KeyCombo combo{keyCode, modifiers};
    if (unavailable) throw GlobalHotKeyError(GlobalHotKeyError::Kind::unavailable);
    if (refuseAll || combo == taken) throw GlobalHotKeyError(GlobalHotKeyError::Kind::taken);
    held = combo;
    press = std::move(handler);
  }
  void unregister() noexcept override {
    held.reset();
    press = nullptr;
  }
  bool isAvailable() const noexcept override { return !unavailable; }

  std::optional<KeyCombo> held;
  std::function<void()> press;
  std::optional<KeyCombo> taken;
  bool refuseAll = false;
  bool unavailable = false;
  int registrations = 0;
};

}  // namespace kivo::test
