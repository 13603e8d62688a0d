#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "environment/capture_settings.h"

namespace kivo {

// The stored key codes are ANSI key positions; the desktop knows the same keys by their evdev
// scan codes (an X keycode is the scan code + 8) and the portal by their US key names.
std::optional<std::uint32_t> evdevScanCode(std::uint32_t keyCode);
std::optional<std::uint32_t> keyCodeForScanCode(std::uint32_t scanCode);
// The portal's trigger text of a combination, for example "CTRL+ALT+LOGO+n"; none for a key
// outside the letters and digits.
std::optional<std::string> portalTrigger(const KeyCombo& combo);

}  // namespace kivo
