#pragma once

#include <string>

#include "foundation/timestamp.h"

namespace kivo {

// A lower-case version 7 UUID (RFC 9562) for `time`: 48 bits of milliseconds since 1970 (times
// before 1970 count as 0), then random bits. Identifiers sort by creation time to the
// millisecond; within one millisecond their order is random.
std::string newUUIDv7(Timestamp time);

// A lower-case random (version 4) UUID.
std::string newRandomUUID();

}  // namespace kivo
