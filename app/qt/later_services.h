#pragma once

#include <functional>
#include <string>
#include <vector>

#include "environment/capture_settings.h"

namespace kivo {

// Stand-ins for services whose own work lands later. Each keeps the place the delegate and the
// model give it and does nothing.

// Voice capture: never busy, never makes a note.
class InertVoiceCaptureModel {
 public:
  bool isBusy() const noexcept { return false; }
  std::function<bool(const std::string& noteId)> openNote;
};

}  // namespace kivo
