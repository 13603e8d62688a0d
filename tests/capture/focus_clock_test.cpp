#include "capture/focus_clock.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>

#include "foundation/timestamp.h"

namespace kivo {
namespace {

Timestamp utc(const char* text) { return *parseTimestamp(text); }

std::unique_ptr<icu::Calendar> calendarIn(const char* zone) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

TEST(FocusClockTest, StartOfNextDayFollowsTheCalendar) {
  const auto berlin = calendarIn("Europe/Berlin");
  const struct {
    const char* date;
    const char* next;
  } cases[] = {
      // 2026-10-25 has 25 hours in Berlin, 2026-03-29 has 23.
      {"2026-10-25 11:00:00.000", "2026-10-25 23:00:00.000"},  // 12:00 local
      {"2026-10-24 22:00:00.000", "2026-10-25 23:00:00.000"},  // its start: 25 hours on
      {"2026-03-29 12:00:00.000", "2026-03-29 22:00:00.000"},
      {"2026-06-10 21:59:00.000", "2026-06-10 22:00:00.000"},  // 23:59 local
      {"2026-06-10 22:00:00.000", "2026-06-11 22:00:00.000"},  // 00:00 local
      {"2026-12-31 12:00:00.000", "2026-12-31 23:00:00.000"},  // across the year
  };
  for (const auto& c : cases)
    EXPECT_EQ(FocusClock::startOfNextDay(utc(c.date), *berlin), utc(c.next)) << c.date;
}

TEST(FocusClockTest, NextMorningIsTheNextNineOClock) {
  const auto berlin = calendarIn("Europe/Berlin");
  const struct {
    const char* now;
    const char* morning;
  } cases[] = {
      {"2026-03-29 06:00:00.000", "2026-03-29 07:00:00.000"},  // 08:00 on the short day
      {"2026-06-10 06:59:00.000", "2026-06-10 07:00:00.000"},  // 08:59
      {"2026-06-10 07:00:00.000", "2026-06-11 07:00:00.000"},  // 09:00 exactly
      {"2026-06-10 08:00:00.000", "2026-06-11 07:00:00.000"},  // 10:00
      {"2026-10-24 08:00:00.000", "2026-10-25 08:00:00.000"},  // into winter time
  };
  for (const auto& c : cases)
    EXPECT_EQ(FocusClock::nextMorning(utc(c.now), *berlin), utc(c.morning)) << c.now;
  // Sub-millisecond parts of now count: 9:00 plus a little is past.
  EXPECT_EQ(FocusClock::nextMorning(utc("2026-06-10 07:00:00.000") + std::chrono::microseconds(1),
                                    *berlin),
            utc("2026-06-11 07:00:00.000"));
}

TEST(FocusClockTest, SkippedMidnightStartsTheDayAtTheNextExistingTime) {
  // Santiago skips 00:00 to 01:00 on 2026-09-06.
  const auto santiago = calendarIn("America/Santiago");
  EXPECT_EQ(FocusClock::startOfNextDay(utc("2026-09-05 16:00:00.000"), *santiago),
            utc("2026-09-06 04:00:00.000"));
}

}  // namespace
}  // namespace kivo
