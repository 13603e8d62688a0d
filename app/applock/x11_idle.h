#pragma once

#include <optional>

namespace kivo {

// Seconds since the last input anywhere on the X display, from its screen saver extension;
// none off X11 or without the extension.
std::optional<double> x11IdleSeconds();

}  // namespace kivo
