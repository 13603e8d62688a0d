#include "foundation/timestamp.h"

#include <cstdio>

namespace kivo {
namespace {

using namespace std::chrono;

// Days from civil date (proleptic Gregorian), valid for the whole int range we use.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Timestamp roundToMilliseconds(Timestamp t) noexcept {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t ms = ns / 1'000'000;
  std::int64_t rest = ns % 1'000'000;
  if (rest >= 500'000) ++ms;
  if (rest <= -500'000) --ms;
  return Timestamp(duration_cast<Timestamp::duration>(milliseconds(ms)));
}

std::int64_t millisecondsSinceEpoch(Timestamp t) noexcept {
  return duration_cast<milliseconds>(roundToMilliseconds(t).time_since_epoch()).count();
}

Timestamp timestampFromMilliseconds(std::int64_t ms) noexcept {
  // Counts from outside (JSON, the wire) may lie past what a Timestamp holds: saturate.
  constexpr std::int64_t limit = duration_cast<milliseconds>(Timestamp::duration::max()).count();
  if (ms >= limit) return Timestamp::max();
  if (ms <= -limit) return Timestamp::min();
  return Timestamp(duration_cast<Timestamp::duration>(milliseconds(ms)));
}

std::string formatTimestamp(Timestamp t) {
  return formatTimestampMilliseconds(millisecondsSinceEpoch(t));
}

std::string formatTimestampMilliseconds(std::int64_t ms) {
  std::int64_t days = ms >= 0 ? ms / 86'400'000 : (ms - 86'399'999) / 86'400'000;
  std::int64_t msOfDay = ms - days * 86'400'000;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buffer[96];  // room for any int64 input, so the fields are never cut
  std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(msOfDay / 3'600'000),
      static_cast<long long>(msOfDay / 60'000 % 60), static_cast<long long>(msOfDay / 1000 % 60),
      static_cast<long long>(msOfDay % 1000));
  return buffer;
}

std::optional<Timestamp> parseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t nanos = 0;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos < s.size() && s[pos] == 'Z') ++pos;
  if (pos != s.size()) return std::nullopt;
  std::int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
  // Years a Timestamp cannot hold are refused rather than wrapped around.
  constexpr std::int64_t limit = duration_cast<seconds>(Timestamp::duration::max()).count() - 1;
  if (secs > limit || secs < -limit) return std::nullopt;
  return Timestamp(duration_cast<Timestamp::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace kivo
