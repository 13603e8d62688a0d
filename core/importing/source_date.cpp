#include "importing/source_date.h"

namespace kivo {

std::optional<Timestamp> parseSourceDate(std::string_view text) {
  std::chrono::minutes offset{0};
  if (text.ends_with('Z')) {
    text.remove_suffix(1);
  } else {
    // "+HHMM" or "+HH:MM" after the time, which is at least 19 bytes long.
    const bool colon = text.size() >= 25 && text[text.size() - 3] == ':';
    const std::size_t length = colon ? 6 : 5;
    if (text.size() < 19 + length) return std::nullopt;
    const std::string_view zone = text.substr(text.size() - length);
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    const std::string_view hh = zone.substr(1, 2);
    const std::string_view mm = zone.substr(colon ? 4 : 3, 2);
    for (const char c : {hh[0], hh[1], mm[0], mm[1]})
      if (c < '0' || c > '9') return std::nullopt;
    const int hours = (hh[0] - '0') * 10 + (hh[1] - '0');
    const int minutes = (mm[0] - '0') * 10 + (mm[1] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
    if (zone[0] == '-') offset = -offset;
    text.remove_suffix(length);
  }
  if (text.size() < 19 || text[10] != 'T' || text.ends_with('Z')) return std::nullopt;
  const std::optional<Timestamp> local = parseTimestamp(text);
  if (!local) return std::nullopt;
  return *local - offset;
}

}  // namespace kivo
