/*
 * Checks the parts of the reminder sheet that need no window: the nine o'clock label, the choice
 * between a line and the whole note, and the model that holds the chosen time. The helpers supply
 * a calendar in a named zone, fixed UTC moments and a note with a fixed id. The models read the
 * time through a lambda over a local variable, so a test can move the clock by assigning to it.
 */
#include "reminderui/reminder_sheet_model.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "notifications/notification_center_client.h"

namespace kivo {
namespace {

// The calendar adopts the zone object and frees it along with itself.
std::unique_ptr<icu::Calendar> calendarIn(const char* zone) {
  UErrorCode status = U_ZERO_ERROR;
  return std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)), icu::Locale("en_US"),
      status);
}

// 2026-03-10 at the given UTC time.
Timestamp utc(int hour, int minute) {
  // Hours may run past 23: utc(24 + 8, 0) is 08:00 on 2026-03-11. Berlin is one hour ahead of UTC
  // on these days, so its nine o'clock is utc(8, 0).
  return Timestamp(std::chrono::seconds(1'773'100'800)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

Note note(std::string text, bool locked = false) {
  Note n;
  n.id = "n1";
  n.text = std::move(text);
  n.isLocked = locked;
  return n;
}

TEST(NineOClockTextTest, FollowsTheLocalesClock) {
  const auto calendar = calendarIn("Europe/Berlin");
  EXPECT_EQ(nineOClockText(icu::Locale("en_US"), *calendar), "9:00 AM");
  EXPECT_EQ(nineOClockText(icu::Locale("de_DE"), *calendar), "09:00");
  // The second title is built from the locale's nine o'clock text, while the action identifiers
  // are fixed strings that do not change with the language.
  const auto category = NotificationCategory::reminder(icu::Locale("en_US"), *calendar);
  EXPECT_EQ(category.identifier, "reminder");
  EXPECT_EQ(category.actions,
            (std::vector<NotificationCategory::Action>{{"reminder.snooze.hour", "In 1 Hour"},
                                                       {"reminder.snooze.nine", "At 9:00 AM"}}));
}

TEST(ReminderTargetTest, TheCaretsLineOrTheWholeNote) {
  const std::string text = "# Plans\n\n- [ ] book flights\n- \n";
  struct Case {
    const char* name;
    std::optional<Note> note;
    std::int64_t caret;
    bool whole;
    std::optional<ReminderTarget> expected;
  };
  const ReminderTarget whole{ReminderTarget::WholeNote{"n1"}};
  const auto lineOf = [&](std::int64_t line) {
    return ReminderTarget{ReminderTarget::Line{"n1", *LineAnchor::make(line, text)}};
  };
  const std::vector<Case> cases = {
      {"no note", std::nullopt, 0, false, std::nullopt},
      {"a to-do line", note(text), 12, false, lineOf(3)},
      {"the whole note asked for", note(text), 12, true, whole},
      {"a locked note", note(text, true), 12, false, whole},
      {"an empty line", note(text), 8, false, whole},
      {"a line of markers only", note(text), 28, false, whole},
      {"a caret before the text", note(text), -5, false, lineOf(1)},
      {"a caret past the text", note("# Plans\nlast"), 999, false,
       ReminderTarget{ReminderTarget::Line{"n1", *LineAnchor::make(2, "# Plans\nlast")}}},
  };
  // A caret outside the text counts as the nearest end. The case with 999 brings its own text,
  // because the shared one ends without words and would give the whole note.
  for (const auto& c : cases) {
    EXPECT_EQ(ReminderTarget::make(c.note, c.caret, c.whole), c.expected) << c.name;
  }
}

TEST(ReminderSheetModelTest, NineOClockIsTodayUntilNineThenTomorrow) {
  Timestamp now = utc(7, 59);  // 08:59 in Berlin
  const ReminderTarget target{ReminderTarget::WholeNote{"n1"}};
  // The starting time is the next nine o'clock, here one minute ahead.
  ReminderSheetModel model(
      target, std::nullopt, [&] { return now; }, calendarIn("Europe/Berlin"), icu::Locale("en_US"));
  EXPECT_EQ(model.nineButtonTitle(), "Today 9:00 AM");
  EXPECT_EQ(model.fireAt(), utc(8, 0));
  EXPECT_TRUE(model.wholeNote());
  EXPECT_FALSE(model.lineAnchor());

  // Left open across nine: the title follows the clock, the chosen time stays.
  now = utc(8, 0);
  EXPECT_EQ(model.nineButtonTitle(), "Tomorrow 9:00 AM");
  EXPECT_EQ(model.fireAt(), utc(8, 0));
  EXPECT_FALSE(model.canRemind()) << "a time not ahead cannot be chosen";
  model.nineOClock();
  EXPECT_EQ(model.fireAt(), utc(24 + 8, 0));
  EXPECT_TRUE(model.canRemind());

  // A model made at exactly nine starts with tomorrow, as a time equal to now could not be chosen.
  ReminderSheetModel atNine(
      target, std::nullopt, [&] { return now; }, calendarIn("Europe/Berlin"), icu::Locale("en_US"));
  EXPECT_EQ(atNine.fireAt(), utc(24 + 8, 0));
}

TEST(ReminderSheetModelTest, ShortcutsScopeAndChoice) {
  const Timestamp now = utc(12, 0);
  const LineAnchor anchor{3, "0BADF00D"};
  ReminderSheetModel model(
      ReminderTarget{ReminderTarget::Line{"n1", anchor}}, "book flights", [&] { return now; },
      calendarIn("UTC"), icu::Locale("en_US"));
  int changes = 0;
  auto token = model.observe([&] { ++changes; });
  EXPECT_FALSE(model.wholeNote());
  model.inFiveMinutes();
  EXPECT_EQ(model.fireAt(), now + std::chrono::seconds(300));
  model.inOneHour();
  EXPECT_EQ(model.fireAt(), now + std::chrono::seconds(3600));
  model.inOneHour();
  // The changes came from 300 and then 3600 seconds. now is constant, so the second inOneHour
  // arrives at the time already set.
  EXPECT_EQ(changes, 2) << "an unchanged time tells no one";
  EXPECT_EQ(model.choice(),
            (ReminderChoice{ReminderTarget{ReminderTarget::Line{"n1", anchor}}, model.fireAt()}));
  model.setWholeNote(true);
  EXPECT_EQ(model.choice().target, ReminderTarget{ReminderTarget::WholeNote{"n1"}});
  model.setWholeNote(false);
  // Choosing the whole note sets the anchor aside without losing it, so switching back restores
  // it. The two switches raise the count from 2 to 4.
  EXPECT_EQ(*model.choice().target.anchor(), anchor);
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace kivo
