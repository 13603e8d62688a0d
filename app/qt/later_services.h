#pragma once

#include <functional>
#include <string>
#include <vector>

#include "environment/capture_settings.h"

namespace kivo {

// Stand-ins for services whose own work lands later. Each keeps the place the delegate and the
// model give it and does nothing.

// Capture from anywhere: no capture window exists yet.
class InertCaptureFromAnywhere {
 public:
  // Until the capture action lands it only captures a thought, without returning anywhere.
  void capture() {
    if (captureThought) captureThought();
  }
  std::function<void()> captureThought;
  void captureWindowClosed(const std::string&) {}
};

// The global capture hot key: nothing is registered with the desktop yet.
class InertCaptureHotKeyController {
 public:
  explicit InertCaptureHotKeyController(CaptureSettings& settings) : settings(settings) {}
  void refresh() { ++refreshes; }
  CaptureSettings& settings;
  int refreshes = 0;
};

}  // namespace kivo
