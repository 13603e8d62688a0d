#pragma once

#include <functional>
#include <string>
#include <vector>

#include "environment/capture_settings.h"

namespace kivo {

// Stand-ins for services whose own work lands later. Each keeps the place the delegate and the
// model give it and does nothing.


}  // namespace kivo
