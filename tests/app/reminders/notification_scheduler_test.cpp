/*
 * Drives a real NotificationScheduler against a fake notification center, a hand-run executor and
 * a clock the tests set, with notes, pings and the ledger kept in the fixture's database. A
 * typical test inserts a note, sets a ping on it and reconciles, which hands the ping to the
 * center under a ledger identifier. It then changes now_ or appLock_ and plays the system's part
 * with deliver, shouldPresent or handleResponse. Passes run on main_, so their effects are checked
 * after runUntilIdle. The checks read the fake's lists, the database tables and the captured log.
 */
#include "notifications/notification_scheduler.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <regex>

#include "fake_notification_center.h"
#include "foundation/log.h"
#include "foundation/timestamp.h"
#include "reminders/ping.h"
#include "test_support/reminder_fixture.h"

namespace kivo {
namespace {

using Outcome = NotificationScheduler::Outcome;

// The calendar adopts the zone that createTimeZone allocates, so nothing here deletes it. A fixed
// UTC zone keeps the nine o'clock cases independent of the machine's own zone.
std::unique_ptr<icu::Calendar> utcCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createTimeZone("UTC"),
                                                           icu::Locale("en_US"), status);
  return calendar;
}

// 2025-12-06 (the fixture's day) at the given UTC hour and minute.
Timestamp clockTime(int hour, int minute) {
  // 1'765'000'000 is 2025-12-06 05:46:40 UTC.
  const Timestamp midnight(std::chrono::seconds(1'765'000'000 - (5 * 3600 + 46 * 60 + 40)));
  // Hours past 23 roll into the following day: clockTime(24, 30) is 2025-12-07 00:30.
  return midnight + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// The callbacks given to the scheduler capture this and read the fields when they are called. A
// test therefore changes the clock or App Lock by plain assignment, without building a new
// scheduler.
class SchedulerTest : public test::ReminderTest {
 protected:
  SchedulerTest() {
    NotificationScheduler::Host host{
        [this]() -> const NoteStore* { return gone_ ? nullptr : &store_; },
        [this] { return appLock_; }};
    scheduler_ = std::make_unique<NotificationScheduler>(
        std::move(host), center_, [this] { return now_; }, main_, utcCalendar());
  }

  // Returns once main_ has nothing left to run, so the pass is over. Tests that look at a pass
  // halfway call scheduler_->reconcile themselves.
  void reconcile(bool sweep = true) {
    scheduler_->reconcile(sweep);
    main_.runUntilIdle();
  }
  // Takes now_ as the moment of setting, so a test that moves the clock does so first. The ping
  // goes straight to the store and not through the scheduler, which is why a reconcile follows
  // before the center is looked at.
  std::string pingOn(const std::string& noteId, Timestamp fireAt,
                     std::optional<LineAnchor> anchor = std::nullopt) {
    return Ping::set(noteId, anchor, fireAt, now_, store_).id;
  }
  // Sorted, so that two snapshots can be compared with ==.
  std::vector<std::string> ledgerIdentifiers() {
    return test::textColumn(db_, "SELECT identifier FROM notification_ledger ORDER BY identifier");
  }
  // rfind with position 0 can match nowhere but at the start of the message. Tests take the number
  // of lines as the number of passes.
  std::vector<std::string> reconcileLines(const ScopedLogCapture& log) {
    std::vector<std::string> out;
    for (const auto& entry : log.entries()) {
      if (entry.category == "reminders" && entry.message.rfind("reconcile", 0) == 0)
        out.push_back(entry.message);
    }
    return out;
  }

  ManualMainExecutor main_;
  std::shared_ptr<test::FakeNotificationCenter> center_ =
      std::make_shared<test::FakeNotificationCenter>();
  Timestamp now_ = at(0);
  bool appLock_ = false;
  bool gone_ = false;
  // Declared last so that it is destroyed first, while the executor, the fake center and the
  // fields its callbacks read still exist.
  std::unique_ptr<NotificationScheduler> scheduler_;
};

// Pins a window of 64 outstanding reminders, filled by fire time and then by id. A reminder that
// was shown frees its place, so the next pass adds exactly one more.
TEST_F(SchedulerTest, HandsOverTheFirstSixtyFourPingsAndTheRestOnceEarlierOnesFired) {
  std::vector<std::string> expected;
  // i = 0 fires at 3600, i = 1 and 2 at 3660, i = 3 and 4 at 3720. The pair i = 63 and 64 shares
  // 5520, so the limit falls between two pings of equal time and the id decides which one has to
  // wait.
  for (int i = 0; i < 70; ++i) {
    const std::string note = "n" + std::to_string(100 + i);
    insert(note, "# Note " + std::to_string(i) + "\n");
    // Pings after the first share their fire time in pairs, so the id breaks the tie.
    expected.push_back(pingOn(note, at(3600 + 60 * ((i + 1) / 2))));
  }
  std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
    // Named copies are needed because std::tie binds to lvalues and not to temporaries.
    const auto pa = *Ping::find(a, store_), pb = *Ping::find(b, store_);
    return std::tie(pa.fireAt, pa.id) < std::tie(pb.fireAt, pb.id);
  });
  ScopedLogCapture log;
  reconcile(false);
  ASSERT_EQ(center_->added.size(), 64u);
  // Compared by index, since the order of adding counts as well as the set.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(center_->added[i].second.pingId, expected[i]);
  EXPECT_EQ(
      reconcileLines(log),
      std::vector<std::string>{"reconcile: 64 added (0 failed), 0 removed, 0 kept delivered"});
  // An identifier is the prefix, the ping's id and a second 36-character id. Group 1 captures the
  // ping.
  const std::regex shape("reminder:([0-9a-fA-F-]{36}):[0-9a-fA-F-]{36}");
  const auto rows = ledgerIdentifiers();
  ASSERT_EQ(rows.size(), 64u);
  std::set<std::string> pingsOfRows;
  for (const auto& row : rows) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(row, match, shape)) << row;
    pingsOfRows.insert(match[1]);
  }
  EXPECT_EQ(pingsOfRows, std::set<std::string>(expected.begin(), expected.begin() + 64));

  // The first one goes off and is shown; the next pass adds the 65th and keeps the shown one.
  center_->deliver(center_->added[0].first);
  now_ = at(3600);
  scheduler_->catchUp();
  main_.runUntilIdle();
  ASSERT_EQ(center_->added.size(), 65u);
  EXPECT_EQ(center_->added[64].second.pingId, expected[64]);
  EXPECT_EQ(reconcileLines(log).back(),
            "reconcile: 1 added (0 failed), 0 removed, 1 kept delivered");
}

// The snooze replaces the ping instead of changing it: the old id must be gone, and a single new
// ping that has not fired holds the chosen time.
TEST_F(SchedulerTest, SnoozesMoveThePingToANewOneAtTheChosenTime) {
  struct Case {
    std::string action;
    Timestamp now;
    Timestamp expected;
  };
  // An hour counts from the response and not from the old fire time: answered at 23:30, a ping set
  // for 23:31 moves to 00:30. Nine o'clock is today's while that is still ahead, so 8:59 gives
  // 9:00, and tomorrow's once it has passed, so 9:01 gives nine the next day.
  const std::vector<Case> cases = {
      {"reminder.snooze.hour", clockTime(23, 30), clockTime(24, 30)},
      {"reminder.snooze.nine", clockTime(8, 59), clockTime(9, 0)},
      {"reminder.snooze.nine", clockTime(9, 1), clockTime(24 + 9, 0)},
  };
  insert("n1", "# One\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The ping is set ten minutes before the response for a time one minute after it, so it still
    // lies ahead when the pass plans it.
    now_ = c.now - std::chrono::minutes(10);
    const std::string old = pingOn("n1", c.now + std::chrono::minutes(1));
    reconcile();
    const std::string identifier = center_->added.back().first;
    center_->deliver(identifier);
    now_ = c.now;
    scheduler_->handleResponse(c.action, identifier);
    main_.runUntilIdle();
    EXPECT_FALSE(Ping::find(old, store_));
    const auto pings = Ping::all(store_);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_NE(pings[0].id, old);
    EXPECT_EQ(pings[0].fireAt, c.expected);
    EXPECT_FALSE(pings[0].firedAt);
    // Empties the store for the next round, whose clock may run backwards, as from 23:30 to 8:59.
    // A leftover would also upset the check for a single ping.
    Ping::deletePing(pings[0].id, store_);
  }
}

TEST_F(SchedulerTest, ASnoozeThatCannotBeSavedIsLoggedAndKeepsTheReminder) {
  insert("n1", "# One\n");
  const std::string old = pingOn("n1", now_ + std::chrono::minutes(1));
  reconcile();
  const std::string identifier = center_->added.back().first;
  center_->deliver(identifier);
  // Installed after the first ping is saved, because from here on it refuses inserts into
  // note_ping. The snooze's own insert then aborts, and the old ping has to survive that, or the
  // user would be left with no reminder.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON note_ping BEGIN SELECT RAISE(ABORT, 'full'); END");
  ScopedLogCapture log;
  scheduler_->handleResponse("reminder.snooze.hour", identifier);
  main_.runUntilIdle();
  EXPECT_EQ(log.count(LogLevel::error, "snooze failed: the reminder was not moved"), 1u);
  EXPECT_TRUE(Ping::find(old, store_));
}

// None of the three identifiers has a ledger row. The prefix tells them apart: unknown reminders
// go from both the delivered and the pending list, while the timer stays although it is just as
// unknown.
TEST_F(SchedulerTest, TheSweepClosesUnknownRemindersButNeverTimers) {
  center_->delivered = {"reminder:p:stale", "timer:5c3e6c2e-7f7e-4b7c-9f6e-3c2b1a0d9e8f"};
  center_->pending = {"reminder:q:stale"};
  reconcile(true);
  EXPECT_EQ(center_->delivered,
            std::vector<std::string>{"timer:5c3e6c2e-7f7e-4b7c-9f6e-3c2b1a0d9e8f"});
  EXPECT_TRUE(center_->pending.empty());
}

TEST_F(SchedulerTest, AReminderOfANoteLockedSinceIsWithheldAndMarkedFired) {
  insert("n1", "# Secret\n");
  const std::string ping = pingOn("n1", at(60));
  reconcile();
  const std::string identifier = center_->added.at(0).first;
  // Locked after the hand-over, so the center still holds a request made from the unlocked note.
  // shouldPresent therefore has to look at the note again.
  lock("n1");
  now_ = at(60);
  ScopedLogCapture log;
  EXPECT_FALSE(scheduler_->shouldPresent(identifier));
  // firedAt is set inside shouldPresent, before main_ is drained.
  EXPECT_TRUE(Ping::find(ping, store_)->firedAt);
  EXPECT_NE(
      std::find(center_->calls.begin(), center_->calls.end(), "removeDelivered:" + identifier),
      center_->calls.end());
  EXPECT_EQ(log.count(LogLevel::notice,
                      "a reminder was not shown: its note or the App Lock setting changed"),
            1u);
  // A pass asks about authorization, so a growing count stands for a pass. Taking the count before
  // main_ runs shows that the pass is queued and not run within shouldPresent.
  const int asked = center_->authorizationQuestions;
  main_.runUntilIdle();
  EXPECT_GT(center_->authorizationQuestions, asked) << "a reconcile follows";

  // An unlocked one shows; an identifier the ledger does not know never does.
  insert("n2", "# Open\n");
  pingOn("n2", at(120));
  reconcile();
  now_ = at(120);
  EXPECT_TRUE(scheduler_->shouldPresent(center_->added.back().first));
  EXPECT_FALSE(scheduler_->shouldPresent("reminder:x:y"));
}

// Under App Lock the text a request carries decides: one handed over with the note's title is
// withheld, one planned with the neutral title shows.
TEST_F(SchedulerTest, UnderAppLockOnlyNeutralRemindersShowOrStay) {
  insert("n1", "# Bank PIN\n");
  pingOn("n1", at(60));
  reconcile();
  const std::string planned = center_->added.at(0).first;
  EXPECT_EQ(center_->added[0].second.title, "Bank PIN");

  // Turned on after it was handed over: the text it carries must not show.
  appLock_ = true;
  now_ = at(60);
  EXPECT_FALSE(scheduler_->shouldPresent(planned));
  main_.runUntilIdle();

  // One planned under App Lock carries the neutral text and shows.
  insert("n2", "# Groceries\n");
  pingOn("n2", at(120));
  reconcile();
  ASSERT_EQ(center_->added.back().second.title, "Kivo Notes");
  now_ = at(120);
  EXPECT_TRUE(scheduler_->shouldPresent(center_->added.back().first));
}

// A pass after the fire time must not take a visible reminder off the screen. App Lock reverses
// this, because the shown text came from the note.
TEST_F(SchedulerTest, AShownReminderStaysAfterItWentOffUnlessAppLockIsOn) {
  insert("n1", "# One\n");
  pingOn("n1", at(60));
  reconcile();
  const std::string identifier = center_->added.at(0).first;
  center_->deliver(identifier);
  now_ = at(61);
  scheduler_->catchUp();
  main_.runUntilIdle();
  EXPECT_EQ(center_->delivered, std::vector<std::string>{identifier}) << "kept while visible";
  appLock_ = true;
  reconcile();
  EXPECT_TRUE(center_->delivered.empty());
}

TEST_F(SchedulerTest, ScrubUnderAppLockClosesEveryReminderAndKeepsTheRows) {
  insert("n1", "# One\n");
  insert("n2", "# Two\n");
  pingOn("n1", at(60));
  pingOn("n2", at(120));
  reconcile();
  const auto rows = ledgerIdentifiers();
  ASSERT_EQ(rows.size(), 2u);
  // scrub acts on the spot, so the checks follow it without draining main_. Adding the two
  // reminders has left no entry in calls, hence an empty list proves that this scrub touched
  // nothing.
  scheduler_->scrub();
  EXPECT_TRUE(center_->calls.empty()) << "App Lock off and notes visible: nothing to scrub";
  appLock_ = true;
  scheduler_->scrub();
  EXPECT_TRUE(center_->pending.empty());
  // The rows outlast the requests, so the ledger still knows the identifiers of the closed
  // reminders.
  EXPECT_EQ(ledgerIdentifiers(), rows);
}

TEST_F(SchedulerTest, WithoutPermissionTheReminderIsSavedAndNotificationsAreOff) {
  insert("n1", "# One\n");
  center_->authorized = false;
  std::optional<Outcome> outcome;
  // A refused permission is an outcome and not an error, so the exception pointer stays null and
  // the ping is kept. outcome starts empty, which makes the check below fail if the callback does
  // not run.
  scheduler_->setReminder("n1", std::nullopt, at(600), [&](Outcome o, std::exception_ptr e) {
    EXPECT_FALSE(e);
    outcome = o;
  });
  main_.runUntilIdle();
  EXPECT_EQ(outcome, Outcome::notificationsOff);
  EXPECT_EQ(pingRows(), 1);
  EXPECT_TRUE(center_->added.empty());

  // A note that does not exist: the failure comes back and nothing is scheduled.
  std::exception_ptr failure;
  // The failure arrives through the callback and is not thrown by setReminder.
  scheduler_->setReminder("missing", std::nullopt, at(600),
                          [&](Outcome, std::exception_ptr e) { failure = e; });
  main_.runUntilIdle();
  EXPECT_TRUE(failure);
}

TEST_F(SchedulerTest, RequestsDuringAPassFoldIntoOneMorePass) {
  // The fake keeps back its answer to the authorization question, which holds a pass halfway until
  // the test releases it.
  center_->holdAuthorization = true;
  int finished = 0;
  scheduler_->reconcile(false, [&] { ++finished; });
  main_.runUntilIdle();
  ASSERT_EQ(center_->heldAnswers.size(), 1u);
  // Both requests arrive while the first pass waits. They merge into one, and a sweep asked for by
  // either is enough: false and true together give a sweep.
  scheduler_->reconcile(false, [&] { ++finished; });
  scheduler_->reconcile(true, [&] { ++finished; });
  center_->releaseAuthorization();
  main_.runUntilIdle();
  ASSERT_EQ(center_->heldAnswers.size(), 1u) << "exactly one further pass";
  // The first pass has ended, yet even its own callback has not run: callbacks wait until no
  // further pass is due.
  EXPECT_EQ(finished, 0);
  // Put in place while the second pass waits, so the pass with the merged sweep is the one that
  // has to find it.
  center_->delivered = {"reminder:a:b"};
  center_->releaseAuthorization();
  main_.runUntilIdle();
  EXPECT_EQ(finished, 3);
  EXPECT_TRUE(center_->delivered.empty()) << "the sweep asked for meanwhile ran";
  EXPECT_FALSE(scheduler_->isReconciling());
}

TEST_F(SchedulerTest, AFailedAddIsCountedAndAddedAgainByOneExtraPass) {
  insert("n1", "# One\n");
  const std::string ping = pingOn("n1", at(60));
  // The fake lists a failed add under added as well, matching the log, where the failed one is
  // part of the count. The second attempt gets a new identifier.
  center_->failingAdds = {ping};
  ScopedLogCapture log;
  scheduler_->reconcile(false, [&] { center_->failingAdds.clear(); });
  // The extra pass runs inside the same run; let the failure stand only for the first add.
  center_->holdAuthorization = false;
  main_.runUntilIdle();
  const auto lines = reconcileLines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "reconcile: 1 added (1 failed), 0 removed, 0 kept delivered");
  // This also bounds the retries: a center that kept refusing must not keep the scheduler in an
  // endless loop.
  EXPECT_EQ(lines.size(), 2u) << "exactly one extra pass";
  ASSERT_EQ(center_->added.size(), 2u);
  EXPECT_NE(center_->added[0].first, center_->added[1].first);
}

TEST_F(SchedulerTest, ClickingAReminderOpensItsNoteAtTheLine) {
  insert("n1", "# Groceries\nmilk\n- [ ] call Ana\n");
  const std::string text = "# Groceries\nmilk\n- [ ] call Ana\n";
  // Lines count from 1, so 3 is the to-do line. The anchor is made from the same text as the
  // inserted note.
  const auto anchor = *LineAnchor::make(3, text);
  const std::string ping = pingOn("n1", at(60), anchor);
  reconcile();
  const std::string identifier = center_->added.at(0).first;
  // The body is the anchored line without its "- [ ] " marker.
  EXPECT_EQ(center_->added[0].second.body, "call Ana");
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> opened;
  scheduler_->openNote = [&](const std::string& id, std::optional<std::int64_t> caret) {
    opened.emplace_back(id, caret);
    return true;
  };
  // Unknown identifiers and actions do nothing at all.
  scheduler_->handleResponse("default", "reminder:nope:nope");
  scheduler_->handleResponse("reminder.bogus", identifier);
  scheduler_->handleResponse("default", "timer:abc");
  main_.runUntilIdle();
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(Ping::find(ping, store_));

  scheduler_->handleResponse("default", identifier);
  main_.runUntilIdle();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "n1");
  EXPECT_EQ(opened[0].second, 17);  // "# Groceries\nmilk\n" is 17 UTF-16 units
  EXPECT_FALSE(Ping::find(ping, store_)) << "an opened reminder is done";

  // A reminder whose ping was deleted meanwhile opens the ledger's note, without a caret.
  const std::string again = pingOn("n1", at(120), anchor);
  reconcile();
  const std::string second = center_->added.back().first;
  // The ledger row still names the note, but the anchor went with the ping, so there is no line to
  // place a caret on.
  Ping::deletePing(again, store_);
  scheduler_->handleResponse("default", second);
  main_.runUntilIdle();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], (std::pair<std::string, std::optional<std::int64_t>>{"n1", std::nullopt}));
}

TEST_F(SchedulerTest, FocusTimersAreShownUnlessThePanelShowedTheEnd) {
  std::optional<std::string> timer;
  bool panelShown = true;
  // The predicate is asked when the timer is about to be shown and not when it is scheduled:
  // flipping panelShown changes the answer for the same timer. The id is delivered before main_ is
  // drained.
  scheduler_->scheduleTimer(
      "Two minutes are up", at(120), [&] { return panelShown; },
      [&](std::optional<std::string> id) { timer = id; });
  ASSERT_TRUE(timer);
  EXPECT_TRUE(std::regex_match(*timer, std::regex("timer:[0-9a-f-]{36}")));
  EXPECT_FALSE(scheduler_->shouldPresent(*timer));
  panelShown = false;
  EXPECT_TRUE(scheduler_->shouldPresent(*timer));
  scheduler_->cancelTimer(*timer);
  // panelShown is still false, so the panel cannot be the reason for this refusal.
  EXPECT_FALSE(scheduler_->shouldPresent(*timer)) << "its ledger row is gone";
  EXPECT_TRUE(ledgerIdentifiers().empty());
}

}  // namespace
}  // namespace kivo
