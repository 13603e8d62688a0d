#pragma once

// The dates of list rows, shared by the readers of whole rows and of keys.

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "db/connection.h"
#include "db/statement.h"
#include "foundation/timestamp.h"

namespace kivo::list_dates {

// Dates are stored as text; a number is read as seconds since 1970.
inline Timestamp dateColumn(const Statement& statement, int column) {
  const int type = sqlite3_column_type(statement.handle(), column);
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    const double seconds = statement.columnDouble(column);
    return timestampFromMilliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
  }
  return statement.columnTimestamp(column);
}

// The dates of a list, column by column: as dateColumn reads them, but the stored form
// "YYYY-MM-DD HH:MM:SS.mmm" is read directly, and a day shared with the row before (most rows
// of a list sorted by date) is not converted again.
class DateReader {
 public:
  // `text` is the column's text, or null when it holds none.
  Timestamp read(const Statement& row, int column, const char* text, int bytes) {
    if (text == nullptr || bytes != kStoredLength) return dateColumn(row, column);
    int clock[4];  // hour, minute, second, millisecond
    if (!storedShape(text) || !number(text + 11, 2, clock[0]) ||
        !number(text + 14, 2, clock[1]) || !number(text + 17, 2, clock[2]) ||
        !number(text + 20, 3, clock[3]) || clock[0] > 23 || clock[1] > 59 || clock[2] > 60)
      return dateColumn(row, column);
    const std::int64_t ofDay = clock[0] * 3600 + clock[1] * 60 + clock[2];
    if (!hasDay_ || std::memcmp(day_, text, kDayLength) != 0) {
      hasDay_ = false;
      // A new day is counted from its digits as the general parser counts it (most rows of a
      // short list, whose dates lie days apart, bring one). A day it would refuse, and days near
      // the ends of what a Timestamp holds, are left to it, for its error or its limits.
      const std::optional<std::int64_t> days = civilDays(text);
      if (!days || *days < -kCachedDays || *days > kCachedDays) return dateColumn(row, column);
      daySeconds_ = *days * 86400;
      std::memcpy(day_, text, kDayLength);
      hasDay_ = true;
    }
    return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
        std::chrono::seconds(daySeconds_ + ofDay) + std::chrono::milliseconds(clock[3])));
  }

 private:
  static constexpr int kStoredLength = 23;
  static constexpr std::size_t kDayLength = 10;
  // About 285 years either side of 1970, well inside a Timestamp's range.
  static constexpr std::int64_t kCachedDays = 9'000'000'000 / 86400;

  static bool storedShape(const char* text) {
    return text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
           text[16] == ':' && text[19] == '.';
  }
  // Days since 1970 of the text's date, or nullopt for one that is no day of the calendar.
  static std::optional<std::int64_t> civilDays(const char* text) {
    int year = 0, month = 0, day = 0;
    if (!number(text, 4, year) || !number(text + 5, 2, month) || !number(text + 8, 2, day))
      return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count();
  }
  static bool number(const char* text, int digits, int& out) {
    int value = 0;
    for (int i = 0; i < digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
  }

  char day_[kDayLength] = {};
  bool hasDay_ = false;
  std::int64_t daySeconds_ = 0;
};

// julianday() of stored dates, equal to the database's own answer, without a call into the
// database for every row: for the stored form "YYYY-MM-DD HH:MM:SS.mmm" the database's day
// number is linear in the time of day, so the first time seen on a day is asked of the
// database and the others on that day add their time as it adds it. Any other text, and a day
// it refuses, is asked of the database each time.
class JulianDays {
 public:
  explicit JulianDays(Connection& connection)
      : ask_(connection.prepare("SELECT julianday(?)")) {}

  double of(std::string_view text) {
    const std::optional<std::int64_t> time = timeOfDay(text);
    if (!time) return ask(text).value_or(0.0);
    if (hasDay_ && std::memcmp(day_, text.data(), kDayLength) == 0) {
      const std::int64_t milliseconds = dayStart_ + *time;
      if (milliseconds >= 0 && milliseconds <= kLastMillisecond)
        return static_cast<double>(milliseconds) / 86400000.0;
      return ask(text).value_or(0.0);
    }
    const std::optional<double> day = ask(text);
    hasDay_ = false;
    if (!day) return 0.0;
    // The database's millisecond count, which its answer divides exactly enough to round back.
    dayStart_ = std::llround(*day * 86400000.0) - *time;
    std::memcpy(day_, text.data(), kDayLength);
    hasDay_ = true;
    return *day;
  }

 private:
  static constexpr std::size_t kDayLength = 10;
  // The last moment the database gives a day number for.
  static constexpr std::int64_t kLastMillisecond = 464269060799999;

  // The database's milliseconds into the day of the stored form, as it adds them; nullopt for
  // any other text or a time it refuses (hours past 24, minutes or seconds past 59).
  static std::optional<std::int64_t> timeOfDay(std::string_view text) {
    if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.')
      return std::nullopt;
    for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
    const auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int hour = two(11), minute = two(14), second = two(17);
    if (hour > 24 || minute > 59 || second > 59) return std::nullopt;
    // The fraction in the database's own steps: digits into a double, scaled, added to the
    // seconds, rounded to the millisecond.
    double fraction = 0.0;
    for (std::size_t at = 20; at < 23; ++at) fraction = fraction * 10.0 + (text[at] - '0');
    fraction /= 1000.0;
    const double seconds = second + fraction;
    return hour * 3600000 + minute * 60000 + static_cast<std::int64_t>(seconds * 1000 + 0.5);
  }

  std::optional<double> ask(std::string_view text) {
    ask_.reset();
    ask_.bind(1, text);
    if (!ask_.step() || ask_.isNull(0)) return std::nullopt;
    return ask_.columnDouble(0);
  }

  Statement ask_;
  char day_[kDayLength] = {};
  bool hasDay_ = false;
  std::int64_t dayStart_ = 0;
};

}  // namespace kivo::list_dates
