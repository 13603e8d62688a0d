/*
 * Checks the forecast built for the card and its JSON form. build() produces one entry for now,
 * one for the start of the next day and one for each distinct due time among the next few
 * reminders, each showing the card as it would be at that moment. Reminders are inserted straight
 * as rows, and times are passed in, so nothing depends on the clock. The encoding tests work on
 * publications written out by hand.
 */
#include "focus/card_publication.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>
#include <string>

#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using State = CardPublication::State;
using std::chrono::hours;
using std::chrono::minutes;

// The text must parse, because the result is dereferenced without a check.
Timestamp utc(const char* text) { return *parseTimestamp(text); }

class CardPublicationTest : public StoreTest {
 protected:
  CardPublicationTest() : card_(store_) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the time zone. UTC fixes where the next day starts, whatever
    // zone the machine is in.
    calendar_ = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8("UTC")), status);
    EXPECT_TRUE(U_SUCCESS(status));
  }

  void ping(const std::string& id, const std::string& noteId, Timestamp fireAt) {
    // Each on a line of its own: a note has one reminder per line.
    exec(
        "INSERT INTO note_ping (id, noteId, anchorLine, anchorHash, fireAt, createdAt) "
        "VALUES (?, ?, ?, '00000000', ?, ?)",
        id, noteId, ++pings_, fireAt, fireAt - hours(48));
  }
  // The false is the flag that, when true, turns the whole publication into a single locked entry.
  CardPublication build(Timestamp now) {
    return CardPublication::build(card_, false, now, *calendar_);
  }

  FocusCard card_;
  std::unique_ptr<icu::Calendar> calendar_;
  std::int64_t pings_ = 0;
};

TEST_F(CardPublicationTest, WithNothingDueTheForecastIsNowAndTomorrow) {
  insert("n1", "Errands\n- [ ] milk\n");
  // Entry dates are whole milliseconds, rounded up: 1.5 ms past the second becomes .002. The two
  // reminders are placed around that rounded time, not around the raw one.
  const Timestamp now = utc("2026-03-10 15:20:00.000") + std::chrono::microseconds(1500);
  ping("late", "n1", utc("2026-03-11 15:20:00.003"));  // just past 24 hours
  ping("now", "n1", utc("2026-03-10 15:20:00.002"));   // due exactly now: not upcoming
  const CardPublication publication = build(now);
  ASSERT_EQ(publication.entries.size(), 2u);
  EXPECT_EQ(publication.version, 1);
  EXPECT_EQ(publication.entries[0].date, utc("2026-03-10 15:20:00.002"));
  EXPECT_EQ(publication.entries[1].date, utc("2026-03-11 00:00:00.000"));
  // The reminder due at this very moment takes the first entry, ahead of the open to-do in the
  // same note.
  EXPECT_EQ(publication.entries[0].kind, "reminder");
  EXPECT_EQ(publication.entries[0].noteId, "n1");
  EXPECT_EQ(publication.entries[0].title, "Errands");
}

TEST_F(CardPublicationTest, OnlyTheFirstEightRemindersWithin24HoursAddMoments) {
  insert("n1", "Reminders\n");
  const Timestamp now = utc("2026-03-10 12:00:00.000");
  for (int i = 0; i < 12; ++i) ping("p" + std::to_string(10 + i), "n1", now + hours(1 + i));
  ping("same", "n1", now + hours(1));                      // shares a millisecond
  ping("midnight", "n1", utc("2026-03-11 00:00:00.000"));  // the start of the next day
  ping("edge", "n1", now + hours(24));                     // exactly 24 hours on
  const CardPublication publication = build(now);
  std::vector<Timestamp> dates;
  for (const auto& e : publication.entries) dates.push_back(e.date);
  // now, then the first eight by due time: 13:00 (twice), 14:00 ... 19:00, with midnight in.
  std::vector<Timestamp> expected{now};
  // The two reminders at 13:00 use up two of the eight places but share one entry. With 14:00 to
  // 19:00 that makes eight reminders and seven moments; now and midnight bring it to nine entries.
  expected.push_back(now + hours(1));
  for (int i = 2; i <= 7; ++i) expected.push_back(now + hours(i));
  expected.push_back(utc("2026-03-11 00:00:00.000"));
  EXPECT_EQ(dates, expected);
  EXPECT_LE(publication.entries.size(), CardPublication::maxEntries);
  // The first reminder is due only at 13:00: nothing shows before it.
  EXPECT_EQ(publication.entries[0].state, State::empty);
  EXPECT_EQ(publication.entries[1].state, State::candidate);
}

TEST_F(CardPublicationTest, EntriesFollowTheCandidateOfTheirMoment) {
  insert("n1", "Secret\n");
  lock("n1");
  const Timestamp now = utc("2026-03-10 12:00:00.000");
  ping("p1", "n1", now + minutes(30));
  const CardPublication built = build(now);
  ASSERT_EQ(built.entries.size(), 3u);
  EXPECT_EQ(built.entries[0], CardPublication::Entry::bare(now, State::empty));
  // A locked note's reminder gives a bare entry: date and state, with no note id, title or line.
  EXPECT_EQ(built.entries[1], CardPublication::Entry::bare(now + minutes(30), State::locked));

  // With the flag set there is no forecast, not even an entry for the reminder at 12:30. The 600
  // microseconds round up to one millisecond.
  EXPECT_EQ(
      CardPublication::build(card_, true, now + std::chrono::microseconds(600), *calendar_),
      (CardPublication{
          1, {CardPublication::Entry::bare(now + std::chrono::milliseconds(1), State::locked)}}));
  EXPECT_EQ(CardPublication::lockedCard(now),
            (CardPublication{1, {CardPublication::Entry::bare(now, State::locked)}}));
}

TEST_F(CardPublicationTest, TheFileIsCompactWithKeysInByteOrder) {
  CardPublication publication{
      1,
      {{utc("2026-03-10 12:00:00.000"), State::candidate, "n1", "todo", "a/b", "milk \"2%\""},
       CardPublication::Entry::bare(utc("2026-03-11 00:00:00.000"), State::empty)}};
  // Fields that are not set are left out rather than written as null. Dates are milliseconds since
  // 1970, so the two entries, twelve hours apart, differ by 43200000.
  const std::string bytes = CardPublication::encode(publication);
  EXPECT_EQ(bytes,
            "{\"entries\":[{\"date\":1773144000000,\"kind\":\"todo\",\"line\":\"milk \\\"2%\\\"\","
            "\"noteId\":\"n1\",\"state\":\"candidate\",\"title\":\"a/b\"},"
            "{\"date\":1773187200000,\"state\":\"empty\"}],\"version\":1}");
  EXPECT_EQ(CardPublication::decode(bytes), publication);
  EXPECT_EQ(CardPublication::fileName(), "Card/next-up.json");
}

TEST_F(CardPublicationTest, DecodingRefusesWhatIsNoPublication) {
  // State names must match in letter case too, and a null title is refused although a missing one
  // is accepted. The lowest 64-bit number is still a readable integer, but as milliseconds it lies
  // beyond what a timestamp can hold.
  const struct {
    const char* bytes;
    const char* reason;
  } cases[] = {
      {"{\"entries\":[{\"date\":1,\"state\":\"Candidate\"}],\"version\":1}", "unknown state"},
      {"{\"entries\":[{\"date\":1,\"state\":\"empty\"}]}", "missing \"version\""},
      {"{\"version\":1}", "missing \"entries\""},
      {"{\"entries\":[{\"state\":\"empty\"}],\"version\":1}", "missing \"date\""},
      {"{\"entries\":[{\"date\":1}],\"version\":1}", "missing \"state\""},
      {"{\"entries\":[{\"date\":\"1\",\"state\":\"empty\"}],\"version\":1}",
       "\"date\" is not a number"},
      {"{\"entries\":[{\"date\":1e300,\"state\":\"empty\"}],\"version\":1}", "date out of range"},
      {"{\"entries\":[{\"date\":-9223372036854775808,\"state\":\"empty\"}],\"version\":1}",
       "date out of range"},
      {"{\"entries\":[{\"date\":1,\"state\":\"empty\",\"title\":null}],\"version\":1}",
       "\"title\" is not text"},
      {"{\"entries\":[1],\"version\":1}", "an entry is not an object"},
      {"{\"entries\":[],\"version\":1", "malformed JSON"},
      {"[]", "not an object"},
  };
  for (const auto& c : cases) {
    auto error = errorOf<CardPublicationError>([&] { CardPublication::decode(c.bytes); });
    ASSERT_TRUE(error) << c.bytes;
    EXPECT_EQ(error->reason(), c.reason) << c.bytes;
  }
  // Optional keys may be missing; unknown keys are passed over.
  EXPECT_EQ(CardPublication::decode("{\"entries\":[{\"date\":1,\"state\":\"locked\",\"x\":2}],"
                                    "\"version\":2}"),
            (CardPublication{
                2, {CardPublication::Entry::bare(timestampFromMilliseconds(1), State::locked)}}));
}

}  // namespace
}  // namespace kivo::test
