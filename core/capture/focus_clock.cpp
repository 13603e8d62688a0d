#include "capture/focus_clock.h"

#include <chrono>
#include <cmath>
#include <optional>

namespace kivo {

namespace {

UDate toUDate(Timestamp t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// ICU answers whole milliseconds; going through an integer keeps them exact.
Timestamp fromUDate(UDate ms) { return timestampFromMilliseconds(std::llround(ms)); }

// A working copy that reads skipped wall times as the next existing time and repeated ones as
// the first.
std::unique_ptr<icu::Calendar> workingCopy(const icu::Calendar& calendar, Timestamp at) {
  std::unique_ptr<icu::Calendar> copy(calendar.clone());
  if (!copy) return nullptr;
  copy->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  copy->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  copy->setLenient(true);
  UErrorCode status = U_ZERO_ERROR;
  copy->setTime(toUDate(at), status);
  return U_SUCCESS(status) ? std::move(copy) : nullptr;
}

// Sets the time of day of the calendar's current day; nothing when the calendar cannot.
std::optional<Timestamp> atHour(icu::Calendar& calendar, int hour) {
  UErrorCode status = U_ZERO_ERROR;
  calendar.set(UCAL_HOUR_OF_DAY, hour);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  const UDate at = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return fromUDate(at);
}

}  // namespace

Timestamp FocusClock::startOfNextDay(Timestamp date, const icu::Calendar& calendar) {
  auto day = workingCopy(calendar, date);
  if (!day) return date + std::chrono::hours(24);
  const std::optional<Timestamp> start = atHour(*day, 0);
  if (!start) return date + std::chrono::hours(24);
  UErrorCode status = U_ZERO_ERROR;
  day->add(UCAL_DATE, 1, status);
  if (U_SUCCESS(status)) {
    if (auto next = atHour(*day, 0)) return *next;
  }
  return *start + std::chrono::hours(24);
}

Timestamp FocusClock::nextMorning(Timestamp now, const icu::Calendar& calendar) {
  if (auto today = workingCopy(calendar, now)) {
    if (auto nine = atHour(*today, 9); nine && *nine > now) return *nine;
  }
  const Timestamp tomorrow = startOfNextDay(now, calendar);
  if (auto day = workingCopy(calendar, tomorrow)) {
    if (auto nine = atHour(*day, 9)) return *nine;
  }
  return tomorrow + std::chrono::hours(9);
}

std::unique_ptr<icu::Calendar> FocusClock::currentCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

}  // namespace kivo
