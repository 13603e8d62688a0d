#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

using Timestamp = std::chrono::system_clock::time_point;

// Rounds to whole milliseconds, halves away from zero.
Timestamp roundToMilliseconds(Timestamp t) noexcept;

// Database text form "yyyy-MM-dd HH:mm:ss.SSS" in UTC, milliseconds rounded half away from zero.
std::string formatTimestamp(Timestamp t);
// The same text form for a count of milliseconds since 1970, which reaches past the years a
// Timestamp holds (about 1677 to 2262); years stay within 0000...9999 only for the caller to check.
std::string formatTimestampMilliseconds(std::int64_t ms);
// Reads the database text form; also accepts no fraction, 1–9 fraction digits, and a "T"
// separator. Returns nullopt for anything else, and for years a Timestamp cannot hold.
std::optional<Timestamp> parseTimestamp(std::string_view text);

// Milliseconds since 1970 (the JSON and wire form), and back; counts beyond what a Timestamp
// holds give its smallest or largest value.
std::int64_t millisecondsSinceEpoch(Timestamp t) noexcept;
Timestamp timestampFromMilliseconds(std::int64_t ms) noexcept;

}  // namespace kivo
