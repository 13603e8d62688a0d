#pragma once

#include <string>
#include <string_view>

#include "automation/base/automation_error.h"

namespace kivo {

// fetchFailed "Could not fetch the URL (<reason>)".
inline AutomationError fetchFailedError(std::string_view reason) {
  return AutomationError(ErrorCode::fetchFailed,
                         "Could not fetch the URL (" + std::string(reason) + ")");
}

// invalidURL for a local, private or reserved destination.
inline AutomationError localAddressRefusal() {
  return AutomationError(ErrorCode::invalidURL,
                         "Refusing to fetch a local or private network address");
}

}  // namespace kivo
