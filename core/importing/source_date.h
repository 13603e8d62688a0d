#pragma once

#include <optional>
#include <string_view>

#include "foundation/timestamp.h"

namespace kivo {

// A date as the Notes scripts and Bear's tool print it: "yyyy-MM-ddTHH:mm:ss", optional
// fractional seconds, then "Z" or an offset "+HHMM" (a colon in it is accepted too).
std::optional<Timestamp> parseSourceDate(std::string_view text);

}  // namespace kivo
