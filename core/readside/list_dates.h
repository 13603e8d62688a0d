#pragma once

// The dates of list rows, shared by the readers of whole rows and of keys.

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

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
      // A new day is checked and converted once, by the general parser.
      const Timestamp parsed = dateColumn(row, column);
      const std::int64_t seconds =
          std::chrono::floor<std::chrono::seconds>(parsed.time_since_epoch()).count();
      hasDay_ = false;
      // Days near the ends of what a Timestamp holds are left to the parser, which refuses
      // times past them.
      const std::int64_t day = seconds - ofDay;
      if (day < -kCachedSeconds || day > kCachedSeconds) return parsed;
      daySeconds_ = day;
      std::memcpy(day_, text, kDayLength);
      hasDay_ = true;
      return parsed;
    }
    return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
        std::chrono::seconds(daySeconds_ + ofDay) + std::chrono::milliseconds(clock[3])));
  }

 private:
  static constexpr int kStoredLength = 23;
  static constexpr std::size_t kDayLength = 10;
  // About 285 years either side of 1970, well inside a Timestamp's range.
  static constexpr std::int64_t kCachedSeconds = 9'000'000'000;

  static bool storedShape(const char* text) {
    return text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
           text[16] == ':' && text[19] == '.';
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

}  // namespace kivo::list_dates
