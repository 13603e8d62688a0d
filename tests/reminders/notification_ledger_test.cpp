/*
 * Checks the ledger that remembers which notifications were handed out, using a test database that
 * holds two notes. Reconciling compares a plan with the recorded rows, records what is new and
 * returns what to schedule and what to remove; scrubbing, sweeping and pruning then judge
 * notifications by those same rows. Tests fill the table either by reconciling or by recording
 * rows directly, and read it back through the entries. Write times are passed in by hand, because
 * row order depends on them and then on the identifier.
 */
#include "reminders/notification_ledger.h"

#include <gtest/gtest.h>

#include "reminders/ping.h"
#include "test_support/error_of.h"
#include "test_support/reminder_fixture.h"

namespace kivo {
namespace {

using Kind = LedgerEntry::Kind;

// The two notes exist and are unlocked, which a reminder needs for its content hash to be stored.
// The ping ids used below belong to no ping rows: the ledger takes them as plain text.
class NotificationLedgerTest : public test::ReminderTest {
 protected:
  NotificationLedgerTest() {
    insert("n1", "# One\n- [ ] first\n");
    insert("n2", "# Two\n");
  }

  // Initialised after the base fixture has made store_ and destroyed before it, so the reference
  // it is given stays valid throughout.
  NotificationLedger ledger{store_};

  // Varies just the ids and the hash. Title and fire time stay fixed, so two plans for one ping
  // differ in the hash alone, which is what decides whether a row still matches.
  PlannedNotification planned(const std::string& pingId, const std::string& noteId,
                              const std::string& hash) {
    return {pingId, noteId, "Title", std::nullopt, at(100), std::nullopt, hash};
  }
  std::vector<std::string> identifiers() {
    std::vector<std::string> out;
    for (const auto& entry : ledger.entries()) out.push_back(entry.identifier);
    return out;
  }
  // The row count and latest write time of the ledger.
  std::string footprint() {
    // The aggregate query yields one row even for an empty table, where MAX is null, hence "0/-".
    // A write shows up through a changed count or a later time, so a call that should write
    // nothing has to be given a later time than the rows already there.
    return db_.read([](Connection& c) {
      auto s = c.prepare("SELECT COUNT(*), MAX(recordedAt) FROM notification_ledger");
      s.step();
      return std::to_string(s.columnInt64(0)) + "/" + (s.isNull(1) ? "-" : s.columnText(1));
    });
  }
  // Splits at each colon and keeps what follows the last one: "reminder:p1:x" gives three fields,
  // and text without a colon gives one.
  static std::vector<std::string> fields(const std::string& identifier) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t colon; (colon = identifier.find(':', start)) != std::string::npos;
         start = colon + 1)
      out.push_back(identifier.substr(start, colon - start));
    out.push_back(identifier.substr(start));
    return out;
  }
};

TEST_F(NotificationLedgerTest, ReconcileSchedulesNewRemindersInPlanOrder) {
  EXPECT_EQ(ledger.reconcile({}, at(0)), NotificationLedger::Reconciliation{});
  EXPECT_EQ(footprint(), "0/-");

  // The plan names p2 before p1, the reverse of identifier order, so a schedule sorted by
  // identifier would fail the comparison below.
  const std::vector<PlannedNotification> plan = {planned("p2", "n2", "aaaaaaaa"),
                                                 planned("p1", "n1", "bbbbbbbb")};
  const auto first = ledger.reconcile(plan, at(1));
  ASSERT_EQ(first.schedule.size(), 2u);
  EXPECT_TRUE(first.remove.empty());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(first.schedule[i].second, plan[i]);
    const auto parts = fields(first.schedule[i].first);
    // Stops before the indexing below could run past the end. The third field is not compared, as
    // its value is not known in advance.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "reminder");
    EXPECT_EQ(parts[1], plan[i].pingId);
  }
  const auto entries = ledger.entries();
  // Recorded at one time, so listed by identifier: the ping "p1" first.
  ASSERT_EQ(entries.size(), 2u);
  // The entry for p2 comes second because "reminder:p2:" sorts after "reminder:p1:".
  EXPECT_EQ(entries[1],
            (LedgerEntry{first.schedule[0].first, Kind::reminder, "p2", "n2", "aaaaaaaa"}));
  EXPECT_FALSE(posted());

  // The same plan again: nothing to do, nothing written.
  const std::string before = footprint();
  EXPECT_EQ(ledger.reconcile(plan, at(2)), NotificationLedger::Reconciliation{});
  EXPECT_EQ(footprint(), before);
  EXPECT_FALSE(posted());
}

TEST_F(NotificationLedgerTest, ChangedHashReplacesTheNotification) {
  const auto first = ledger.reconcile({planned("p1", "n1", "aaaaaaaa")}, at(1));
  const auto second = ledger.reconcile({planned("p1", "n1", "cccccccc")}, at(2));
  // The replacement needs a new identifier: with the old one, the removal returned here would name
  // the notification that was just scheduled.
  EXPECT_EQ(second.remove, std::vector<std::string>{first.schedule[0].first});
  ASSERT_EQ(second.schedule.size(), 1u);
  EXPECT_NE(second.schedule[0].first, first.schedule[0].first);
  EXPECT_EQ(fields(second.schedule[0].first)[1], "p1");
  // The old row stays until a prune.
  EXPECT_EQ(ledger.entries().size(), 2u);
}

// The identifiers run against the times: "b" is recorded first and "a" second. Picking by
// identifier would keep "a"; picking by time keeps "b" and returns "a" for removal, with nothing
// new to schedule.
TEST_F(NotificationLedgerTest, TheEarlierOfTwoMatchingRowsIsClaimed) {
  ledger.record({"reminder:p1:b", Kind::reminder, "p1", "n1", "aaaaaaaa"}, at(1));
  ledger.record({"reminder:p1:a", Kind::reminder, "p1", "n1", "aaaaaaaa"}, at(2));
  const auto result = ledger.reconcile({planned("p1", "n1", "aaaaaaaa")}, at(3));
  EXPECT_TRUE(result.schedule.empty());
  EXPECT_EQ(result.remove, std::vector<std::string>{"reminder:p1:a"});
}

// Without a stored hash a row can never match a plan, so every reconcile replaces these
// notifications. The second call, given the same plan, therefore schedules both again and removes
// both identifiers of the first.
TEST_F(NotificationLedgerTest, LockedAndMissingNotesAreScheduledAnewWithoutHash) {
  lock("n1");
  const auto plan = std::vector<PlannedNotification>{planned("p1", "n1", "aaaaaaaa"),
                                                     planned("p9", "gone", "bbbbbbbb")};
  const auto first = ledger.reconcile(plan, at(1));
  const auto second = ledger.reconcile(plan, at(2));
  ASSERT_EQ(second.schedule.size(), 2u);
  EXPECT_EQ(second.remove,
            (std::vector<std::string>{first.schedule[0].first, first.schedule[1].first}));
  for (const auto& entry : ledger.entries()) EXPECT_EQ(entry.contentHash, std::nullopt);
}

TEST_F(NotificationLedgerTest, RecordChecksTheIdentifierPrefixOfItsKind) {
  // The prefix includes the colon, which is why "reminderx" is refused for a reminder. A refused
  // entry must leave no row, as the list checked after the loop shows.
  const struct {
    LedgerEntry entry;
    bool accepted;
  } cases[] = {
      {{"reminder:x", Kind::timer, std::nullopt, std::nullopt, std::nullopt}, false},
      {{"timer:x", Kind::reminder, "p", "n", "h"}, false},
      {{"reminderx", Kind::reminder, "p", "n", "h"}, false},
      {{"timer:x", Kind::timer, std::nullopt, std::nullopt, std::nullopt}, true},
      {{"reminder:p:x", Kind::reminder, "p", "n1", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      ledger.record(c.entry, at(1));
    } else {
      auto error = test::errorOf<LedgerError>([&] { ledger.record(c.entry, at(1)); });
      // Ends the test before an empty error is dereferenced on the next line.
      ASSERT_TRUE(error) << c.entry.identifier;
      EXPECT_EQ(*error, LedgerError::identifierKindMismatch(c.entry.identifier));
    }
  }
  // Both were recorded at the same time, so the identifier decides and "reminder:p:x" precedes
  // "timer:x", the reverse of the order of recording.
  EXPECT_EQ(ledger.entries(), (std::vector<LedgerEntry>{cases[4].entry, cases[3].entry}));
  // Recording an identifier again replaces its row.
  ledger.record({"timer:x", Kind::timer, std::nullopt, std::nullopt, std::nullopt}, at(5));
  EXPECT_EQ(identifiers(), (std::vector<std::string>{"reminder:p:x", "timer:x"}));
}

TEST_F(NotificationLedgerTest, EntriesSkipUnknownKindsAndForgetDeletes) {
  ledger.record({"timer:t", Kind::timer, std::nullopt, std::nullopt, std::nullopt}, at(1));
  ledger.record({"reminder:p:1", Kind::reminder, "p", "n1", "h"}, at(2));
  // Rows of a kind a later build may add are passed over.
  db_.write([](Connection& c) {
    // The table's own check would refuse the kind 'alarm'. The setting belongs to the connection
    // and outlasts this statement, so it is switched back on before the connection is used again.
    c.execute("PRAGMA ignore_check_constraints = 1");
    c.execute(
        "INSERT INTO notification_ledger(identifier, kind, recordedAt) VALUES('alarm:1', 'alarm', "
        "'2020-01-01 00:00:00.000')");
    c.execute("PRAGMA ignore_check_constraints = 0");
  });
  EXPECT_EQ(identifiers(), (std::vector<std::string>{"timer:t", "reminder:p:1"}));

  // The footprint comes from plain SQL and so counts the 'alarm' row as well. An empty list and an
  // unknown identifier must both leave it unchanged.
  const std::string before = footprint();
  ledger.forget({});
  ledger.forget({"timer:none"});
  EXPECT_EQ(footprint(), before);
  ledger.forget({"timer:t", "alarm:1"});
  EXPECT_EQ(identifiers(), std::vector<std::string>{"reminder:p:1"});
}

TEST_F(NotificationLedgerTest, ScrubListsRemindersOfNotesThatMustNotShow) {
  for (const char* id : {"locked", "deleted", "archived", "trashed"}) insert(id, "# x\n");
  lock("locked");
  markDeleted("deleted");
  archiveNote("archived");
  trashNote("trashed");
  int n = 0;
  // The counter gives p1 to n1, p2 to the locked note, p3 to the deleted one, p4 to one that never
  // existed, p5 to the archived and p6 to the trashed one.
  for (const char* note : {"n1", "locked", "deleted", "missing", "archived", "trashed"}) {
    ++n;
    ledger.record({std::string("reminder:p") + std::to_string(n) + ":x", Kind::reminder,
                   "p" + std::to_string(n), note, "h"},
                  at(n));
  }
  ledger.record({"timer:t", Kind::timer, std::nullopt, std::nullopt, std::nullopt}, at(0));
  // With false, the locked, deleted and missing notes are listed, while archived and trashed ones
  // are not. With true, all six reminders are returned, even that of the ordinary note n1; the
  // timer is in neither list.
  EXPECT_EQ(ledger.scrub(false),
            (std::vector<std::string>{"reminder:p2:x", "reminder:p3:x", "reminder:p4:x"}));
  EXPECT_EQ(ledger.scrub(true).size(), 6u);
}

TEST_F(NotificationLedgerTest, SweepReturnsUnknownRemindersOnly) {
  ledger.record({"reminder:p:known", Kind::reminder, "p", "n1", "h"}, at(1));
  ledger.record({"timer:known", Kind::timer, std::nullopt, std::nullopt, std::nullopt}, at(1));
  // The two lists are taken together: "reminder:p:z" is in both but returned once, and the result
  // is sorted. The stray timer and "other" are unknown to the ledger too, yet are left out because
  // they are not reminders.
  EXPECT_EQ(ledger.sweep({"reminder:p:z", "timer:stray", "reminder:p:known", "other"},
                         {"reminder:p:a", "timer:known", "reminder:p:z"}),
            (std::vector<std::string>{"reminder:p:a", "reminder:p:z"}));
}

TEST_F(NotificationLedgerTest, SweepOfAnUnreadableLedgerLogsAndGivesNothing) {
  // Without the table the read fails. The sweep has to turn that into an empty answer, since
  // otherwise every reminder would look unknown and be given up for removal.
  db_.write([](Connection& c) { c.execute("DROP TABLE notification_ledger"); });
  ScopedLogCapture logs;
  EXPECT_TRUE(ledger.sweep({"reminder:p:z"}, {}).empty());
  EXPECT_EQ(logs.count(LogLevel::error, "notification ledger unreadable during sweep"), 1u);
}

TEST_F(NotificationLedgerTest, PruneDropsRowsWhoseNotificationsAreGone) {
  ledger.record({"reminder:p:a", Kind::reminder, "p", "n1", "h"}, at(1));
  ledger.record({"reminder:p:b", Kind::reminder, "p", "n1", "h"}, at(2));
  ledger.record({"timer:c", Kind::timer, std::nullopt, std::nullopt, std::nullopt}, at(3));
  // A row stays if either list names its identifier, so "a" survives through the first and the
  // timer through the second. Two empty lists, as below, clear the table.
  ledger.prune({"reminder:p:a"}, {"timer:c"});
  EXPECT_EQ(identifiers(), (std::vector<std::string>{"reminder:p:a", "timer:c"}));
  ledger.prune({}, {});
  EXPECT_TRUE(ledger.entries().empty());
  EXPECT_FALSE(posted());
}

}  // namespace
}  // namespace kivo
