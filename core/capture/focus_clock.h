#pragma once

#include <unicode/calendar.h>

#include <memory>

#include "foundation/timestamp.h"

namespace kivo {

// Day arithmetic of reminders and the next-up card, in the calendar the caller passes (the
// user's, with its time zone). Days follow the calendar: a daylight-saving day is not 24 hours.
struct FocusClock {
  FocusClock() = delete;

  // 9:00 on the day of `now` when that is still ahead, else 9:00 on the next day. A 9:00 that
  // a clock change skips becomes the next existing time; a repeated one, the first.
  static Timestamp nextMorning(Timestamp now, const icu::Calendar& calendar);
  // The start of the day after the one holding `date`.
  static Timestamp startOfNextDay(Timestamp date, const icu::Calendar& calendar);

  // The calendar of the user's locale in the process's time zone; nothing when ICU cannot make it.
  static std::unique_ptr<icu::Calendar> currentCalendar();
};

}  // namespace kivo
