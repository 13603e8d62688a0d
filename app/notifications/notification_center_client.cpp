/*
 * Builds the reminder category, whose second snooze title carries nine o'clock as ICU writes it
 * for the given locale and calendar.
 */
#include "notifications/notification_center_client.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>

#include <memory>

#include "reminders/notification_ledger.h"

namespace kivo {

std::string nineOClockText(const icu::Locale& locale, const icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  // Works on a copy, so the caller's calendar keeps its own time. clear() also drops the
  // milliseconds, which set() leaves untouched.
  std::unique_ptr<icu::Calendar> cal(calendar.clone());
  cal->clear();
  cal->set(2026, UCAL_JANUARY, 15, 9, 0, 0);
  UDate date = cal->getTime(status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    date = 0;
  }
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  // ICU returns null when it cannot build a formatter; the button title then falls back to fixed
  // digits, "At 9:00".
  if (!format) return "9:00";
  // setCalendar() takes its own copy, so `cal` stays owned here.
  format->setCalendar(*cal);
  format->setTimeZone(calendar.getTimeZone());
  icu::UnicodeString text;
  format->format(date, text);
  // ICU puts a narrow no-break space before "AM"; the texts shown read with a plain one.
  text.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x202F)), " ");
  text.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x00A0)), " ");
  std::string out;
  text.toUTF8String(out);
  return out;
}

NotificationCategory NotificationCategory::reminder(const icu::Locale& locale,
                                                    const icu::Calendar& calendar) {
  return {std::string(NotificationLedger::reminderCategory),
          {{std::string(NotificationLedger::snoozeHourAction), "In 1 Hour"},
           {std::string(NotificationLedger::snoozeNineAction),
            "At " + nineOClockText(locale, calendar)}}};
}

}  // namespace kivo
