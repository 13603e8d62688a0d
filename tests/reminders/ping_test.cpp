/*
 * Exercises the life of a ping against the test database: set, moved, fired, snoozed and deleted.
 * A ping is identified by its note and its anchor, so setting it again updates one row, while
 * snoozing replaces the row with a new one. The current time is an argument wherever it matters.
 * Calls through the counting store show how many writes an operation makes, and the other calls
 * use the plain store so as not to disturb that count.
 */
#include "reminders/ping.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "test_support/error_of.h"
#include "test_support/reminder_fixture.h"

namespace kivo {
namespace {

using test::errorOf;

class PingTest : public test::ReminderTest {
 protected:
  PingTest() {
    insert("n1", "# One\n- [ ] Call the bank\nmore\n");
    insert("n2", "# Two\n");
  }
  const LineAnchor bank = *LineAnchor::make(2, "# One\n- [ ] Call the bank\n");
  // Read by SQL because a Ping does not carry its creation time.
  std::optional<std::string> createdAt(const std::string& id) {
    return scalar<std::string>("SELECT createdAt FROM note_ping WHERE id = ?", id);
  }
};

TEST_F(PingTest, SettingTheSameTargetAgainMovesItsOneRow) {
  const Ping first = Ping::set("n1", bank, at(100), at(0), counting_);
  EXPECT_EQ(first.noteId, "n1");
  EXPECT_EQ(first.anchor, bank);
  EXPECT_EQ(first.fireAt, at(100));
  EXPECT_EQ(first.firedAt, std::nullopt);
  EXPECT_EQ(Ping::find(first.id, store_), first);
  // Marked as fired so that the next call has something to reset: moving a ping must make it
  // pending again, or it would never fire at its new time.
  Ping::markFired(first.id, at(100), store_);
  const auto created = createdAt(first.id);

  const Ping moved = Ping::set("n1", bank, at(200), at(50), store_);
  EXPECT_EQ(moved, (Ping{first.id, "n1", bank, at(200), std::nullopt}));
  // The creation time stays that of the first call, although the second one was given at(50) as
  // the current time.
  EXPECT_EQ(createdAt(first.id), created);
  EXPECT_EQ(pingRows(), 1);

  // The same text on another line, and the whole note, are targets of their own.
  const Ping otherLine = Ping::set("n1", LineAnchor{5, bank.hash}, at(300), at(0), store_);
  const Ping wholeNote = Ping::set("n1", std::nullopt, at(400), at(0), store_);
  EXPECT_NE(otherLine.id, first.id);
  EXPECT_NE(wholeNote.id, first.id);
  EXPECT_EQ(wholeNote.anchor, std::nullopt);
  EXPECT_EQ(Ping::all(store_).size(), 3u);
  EXPECT_TRUE(posted());
}

TEST_F(PingTest, TimesAreKeptToTheMillisecond) {
  const Timestamp fireAt = at(100) + std::chrono::microseconds(1500);  // rounds up to 2 ms
  const Ping ping = Ping::set("n1", std::nullopt, fireAt, at(0), store_);
  // The returned ping already carries the rounded time, so it equals what a later read gives.
  EXPECT_EQ(ping.fireAt, at(100) + std::chrono::milliseconds(2));
  EXPECT_EQ(Ping::find(ping.id, store_)->fireAt, ping.fireAt);
}

TEST_F(PingTest, MalformedAnchorsAreRefusedBeforeTheDatabase) {
  const LineAnchor anchors[] = {{0, bank.hash}, {-3, bank.hash},  {2, "ABCDEF12"},
                                {2, "abcdef1"}, {2, "abcdef123"}, {2, ""}};
  for (const auto& anchor : anchors) {
    // The note does not exist either: a database access would report that instead.
    auto error = errorOf<PingError>([&] { Ping::set("nope", anchor, at(1), at(0), counting_); });
    ASSERT_TRUE(error) << anchor.hash;
    EXPECT_EQ(error->kind(), PingError::Kind::invalidAnchor);
  }
  EXPECT_EQ(storeWrites(), 0);
  EXPECT_FALSE(posted());
}

TEST_F(PingTest, UnknownNotesAndAnchorsOnLockedNotesAreRefused) {
  EXPECT_EQ(refusal([&] { Ping::set("nope", std::nullopt, at(1), at(0), store_); }),
            StoreError::noteNotFound("nope"));
  // Has to come before the lock, after which the same call with an anchor is refused.
  const Ping anchored = Ping::set("n1", bank, at(100), at(0), store_);
  lock("n1");
  EXPECT_EQ(refusal([&] { Ping::set("n1", bank, at(200), at(0), store_); }),
            StoreError::noteLocked("n1"));
  // A whole-note reminder moves the note's one ping, even an anchored one left over.
  const Ping moved = Ping::set("n1", std::nullopt, at(300), at(0), store_);
  // The anchor of the row survives although none was passed; just the fire time changes.
  EXPECT_EQ(moved, (Ping{anchored.id, "n1", bank, at(300), std::nullopt}));
  EXPECT_EQ(pingRows(), 1);

  lock("n2");
  // A locked note without a ping gets a new row, so the count rises to two.
  const Ping inserted = Ping::set("n2", std::nullopt, at(400), at(0), store_);
  EXPECT_EQ(inserted.anchor, std::nullopt);
  EXPECT_EQ(pingRows(), 2);
}

TEST_F(PingTest, LockedNoteMovesItsWholeNotePingBeforeOthers) {
  const Ping line = Ping::set("n1", bank, at(50), at(0), store_);
  const Ping whole = Ping::set("n1", std::nullopt, at(100), at(0), store_);
  lock("n1");
  // The anchored ping is both older and due sooner, so choosing by age or by time would pick the
  // wrong one. The match without an anchor comes first, and the other ping keeps its time.
  EXPECT_EQ(Ping::set("n1", std::nullopt, at(500), at(0), store_).id, whole.id);
  EXPECT_EQ(Ping::find(line.id, store_)->fireAt, at(50));
}

TEST_F(PingTest, FireDueFiresEachDuePingOnce) {
  // With nothing due, no write is made and nothing is posted.
  EXPECT_TRUE(Ping::fireDue(at(1000), counting_).empty());
  EXPECT_EQ(storeWrites(), 0);
  EXPECT_FALSE(posted());

  // Set out of order, so that the expected result of 10, 20 and 30 seconds cannot come from the
  // order of insertion.
  const Ping later = Ping::set("n1", std::nullopt, at(20), at(0), store_);
  const Ping sooner = Ping::set("n2", std::nullopt, at(10), at(0), store_);
  const Ping exact = Ping::set("n1", bank, at(30), at(0), store_);
  const Ping future = Ping::set("n2", bank, at(31), at(0), store_);
  // Equal after rounding to milliseconds is due.
  const Timestamp now = at(30) + std::chrono::microseconds(400);
  EXPECT_EQ(Ping::fireDue(now, counting_),
            (std::vector<std::string>{sooner.id, later.id, exact.id}));
  // The three pings are marked in a single write.
  EXPECT_EQ(storeWrites(), 1);
  // The stored time is that of the firing, rounded to at(30), and not the ping's own due time of
  // at(10).
  EXPECT_EQ(Ping::find(sooner.id, store_)->firedAt, at(30));
  EXPECT_EQ(Ping::find(future.id, store_)->firedAt, std::nullopt);
  // A fired ping is no longer pending, so a second call at the same time finds nothing and makes
  // no further write.
  EXPECT_TRUE(Ping::fireDue(now, counting_).empty());
  EXPECT_EQ(storeWrites(), 1);
}

TEST_F(PingTest, FireDueOrdersEqualTimesById) {
  const Ping a = Ping::set("n1", std::nullopt, at(10), at(0), store_);
  const Ping b = Ping::set("n2", std::nullopt, at(10), at(1), store_);
  auto expected = std::vector<std::string>{a.id, b.id};
  // The ids are not known beforehand, so the expected order is sorted here. The differing creation
  // times must not matter.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Ping::fireDue(at(10), store_), expected);
}

TEST_F(PingTest, MarkFiredKeepsTheFirstTimeAndDeleteRemoves) {
  const Ping ping = Ping::set("n1", std::nullopt, at(10), at(0), store_);
  Ping::markFired(ping.id, at(5), store_);
  // The first time wins: a repeated mark changes nothing, and at(5) remains.
  Ping::markFired(ping.id, at(7), store_);
  EXPECT_EQ(Ping::find(ping.id, store_)->firedAt, at(5));
  // An unknown id is ignored by both calls, without an error.
  Ping::markFired("missing", at(7), store_);
  Ping::deletePing("missing", store_);
  EXPECT_EQ(pingRows(), 1);
  Ping::deletePing(ping.id, store_);
  EXPECT_EQ(Ping::find(ping.id, store_), std::nullopt);
}

TEST_F(PingTest, SnoozeReplacesThePingWithASuccessor) {
  const Ping old = Ping::set("n1", bank, at(10), at(0), store_);
  Ping::markFired(old.id, at(10), store_);
  const Ping next = Ping::snooze(old.id, at(3610), at(10), store_);
  EXPECT_NE(next.id, old.id);
  // The successor takes over the note and the anchor but starts out unfired, though the old ping
  // had fired.
  EXPECT_EQ(next, (Ping{next.id, "n1", bank, at(3610), std::nullopt}));
  EXPECT_EQ(Ping::find(old.id, store_), std::nullopt);
  // The creation time is the moment of the snooze, at(10), and not the at(0) of the old ping.
  EXPECT_EQ(createdAt(next.id), formatTimestamp(at(10)));

  // The old id went with its row, so snoozing it a second time reports that it was not found.
  auto missing = errorOf<PingError>([&] { Ping::snooze(old.id, at(1), at(0), store_); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, PingError::pingNotFound(old.id));
}

TEST_F(PingTest, FailedSnoozeKeepsTheOldPing) {
  const Ping old = Ping::set("n1", bank, at(10), at(0), store_);
  // Created after the first ping, whose own insert it would otherwise refuse. It lets the removal
  // of the old ping pass and stops the successor, so the old row survives only if both steps are
  // undone together.
  exec(
      "CREATE TRIGGER refuse_ping BEFORE INSERT ON note_ping "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(Ping::snooze(old.id, at(3610), at(10), store_), DatabaseError);
  EXPECT_EQ(Ping::all(store_), std::vector<Ping>{old});
}

TEST(PingTimeTest, PresetsCountFromNow) {
  // Clocks in Berlin go forward on this day, at 01:00 UTC. 06:00 UTC is thus already 08:00 there,
  // and the expected 07:00 UTC is 09:00 local time on the same day.
  const Timestamp now = *parseTimestamp("2026-03-29 06:00:00.000");
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes ownership of the time zone, so it is not deleted here.
  icu::GregorianCalendar berlin(icu::TimeZone::createTimeZone("Europe/Berlin"), status);
  EXPECT_EQ(PingTime::nextMorning(now, berlin), *parseTimestamp("2026-03-29 07:00:00.000"));
  EXPECT_EQ(PingTime::inOneHour(now), now + std::chrono::hours(1));
  EXPECT_EQ(PingTime::inFiveMinutes(now), now + std::chrono::minutes(5));
}

}  // namespace
}  // namespace kivo
