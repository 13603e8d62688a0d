/*
 * Turns stored pings into the notifications to show and checks their text, line, order and hash.
 * Each test sets pings on notes, changes the notes or the time, and calls the planner afresh,
 * which reads the current rows on each call. The hash is the link to the notification ledger: it
 * has to stay the same while the shown text and time do, and differ once they change.
 */
#include "reminders/ping_planner.h"

#include <gtest/gtest.h>

#include "reminders/ping.h"
#include "test_support/reminder_fixture.h"

namespace kivo {
namespace {

class PingPlannerTest : public test::ReminderTest {
 protected:
  static constexpr const char* kText = "# Errands\nintro\n- [ ] Call the bank\n- [ ]\nend\n";
  PingPlannerTest() { insert("n1", kText); }

  // The anchor is made from kText and not from the note's stored text, so it keeps pointing at the
  // original line after setText has changed the note.
  Ping anchored(std::int64_t line, Timestamp fireAt, const std::string& note = "n1") {
    return Ping::set(note, LineAnchor::make(line, kText), fireAt, at(0), store_);
  }
  std::vector<PlannedNotification> plan(bool hide = false, Timestamp now = at(0)) {
    return PingPlanner::plan(store_, hide, now);
  }
  // Writes the text column directly and nothing else in the statement, so no ping is touched: a
  // moved line has to be found by the planner itself.
  void setText(const std::string& id, const std::string& text) {
    exec("UPDATE note SET text = ? WHERE id = ?", text, id);
  }
};

TEST_F(PingPlannerTest, PlansTitleAndAnchoredLine) {
  const Ping line = anchored(3, at(200));
  const Ping whole = Ping::set("n1", std::nullopt, at(100), at(0), store_);
  const Ping boxOnly = anchored(4, at(300));
  // Ordered by fire time and not by creation, as the ping at 200 was set first. The bare checkbox
  // has no text to show, so its body is empty, but its line number 4 is kept.
  EXPECT_EQ(plan(), (std::vector<PlannedNotification>{
                        {whole.id, "n1", "Errands", std::nullopt, at(100), std::nullopt,
                         PingPlanner::contentHash("Errands", std::nullopt, at(100))},
                        {line.id, "n1", "Errands", "Call the bank", at(200), 3,
                         PingPlanner::contentHash("Errands", "Call the bank", at(200))},
                        {boxOnly.id, "n1", "Errands", std::nullopt, at(300), 4,
                         PingPlanner::contentHash("Errands", std::nullopt, at(300))},
                    }));
}

TEST_F(PingPlannerTest, OnlyPendingFuturePingsOfListedNotesArePlanned) {
  EXPECT_TRUE(plan().empty());
  for (const char* id : {"archived", "trashed", "deleted"}) insert(id, "# x\n");
  archiveNote("archived");
  trashNote("trashed");
  markDeleted("deleted");
  for (const char* id : {"archived", "trashed", "deleted"})
    Ping::set(id, std::nullopt, at(100), at(0), store_);
  const Ping fired = Ping::set("n1", std::nullopt, at(100), at(0), store_);
  // A fired ping stays in the table and must be passed over, although its fire time still lies
  // ahead of the planning time.
  Ping::markFired(fired.id, at(1), store_);
  EXPECT_TRUE(plan().empty());

  // Due exactly now is not planned; one millisecond later is.
  const Ping due = anchored(3, at(100));
  // The time is rounded to milliseconds before the comparison: 400 microseconds past at(100)
  // counts as at(100), and a ping is planned only if it fires later than that.
  EXPECT_TRUE(plan(false, at(100) + std::chrono::microseconds(400)).empty());
  ASSERT_EQ(plan(false, at(100) - std::chrono::milliseconds(1)).size(), 1u);
  EXPECT_EQ(plan(false, at(100) - std::chrono::milliseconds(1))[0].pingId, due.id);
}

TEST_F(PingPlannerTest, LockedNoteShowsItsTitleButNoLine) {
  // Set before the lock, because an anchored ping on a locked note is refused.
  anchored(3, at(100));
  // A locked note's text must never be read: leave it in place to prove it is not.
  lock("n1");
  const auto planned = plan();
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].title, "Errands");
  EXPECT_EQ(planned[0].body, std::nullopt);
  EXPECT_EQ(planned[0].line, std::nullopt);
}

TEST_F(PingPlannerTest, HiddenContentAndUntitledNotes) {
  insert("blank", "");
  const Ping untitled = Ping::set("blank", std::nullopt, at(50), at(0), store_);
  anchored(3, at(100));
  const auto shown = plan();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].pingId, untitled.id);
  EXPECT_EQ(shown[0].title, "Untitled");
  const auto hidden = plan(true);
  ASSERT_EQ(hidden.size(), 2u);
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    EXPECT_EQ(hidden[i].title, "Kivo Notes");
    EXPECT_EQ(hidden[i].body, "Reminder");
    EXPECT_EQ(hidden[i].line, std::nullopt);
    // The hash covers the text as shown, so switching the hiding on or off changes it and makes
    // the ledger replace notifications already scheduled.
    EXPECT_NE(hidden[i].contentHash, shown[i].contentHash);
  }
}

TEST_F(PingPlannerTest, EditsMoveTheLineAndChangeTheHashOnlyWhenShownTextChanges) {
  const Ping ping = anchored(3, at(100));
  const std::string before = plan()[0].contentHash;

  setText("n1", "# Errands\nnew first\nintro\n- [ ] Call the bank\n- [ ]\nend, edited\n");
  auto moved = plan()[0];
  EXPECT_EQ(moved.line, 4);
  EXPECT_EQ(moved.body, "Call the bank");
  EXPECT_EQ(moved.contentHash, before);

  // Now no line has the anchored text. The ping is still planned, but as a reminder of the whole
  // note without body or line, and so with another hash.
  setText("n1", "# Errands\nintro\n- [ ] Call the bank today\n");
  EXPECT_EQ(plan()[0].line, std::nullopt);
  EXPECT_EQ(plan()[0].body, std::nullopt);
  EXPECT_NE(plan()[0].contentHash, before);

  // With the text restored, the second between at(100) and at(101) is the one difference left.
  // Setting the same anchor moves the existing ping, so the plan's first entry is still that ping.
  setText("n1", kText);
  Ping::set("n1", ping.anchor, at(101), at(0), store_);
  EXPECT_NE(plan()[0].contentHash, before);
}

TEST(PingPlannerHashTest, HashCoversTitleBodyAndMilliseconds) {
  const Timestamp t = *parseTimestamp("2026-01-01 00:00:00.000");
  // FNV-1a of "T\nB\n1767225600000".
  EXPECT_EQ(PingPlanner::contentHash("T", "B", t), fnv1a32Hex("T\nB\n1767225600000"));
  // A missing body leaves its place empty between the two line breaks, so the title and the time
  // keep their positions. A time before 1970 is written with its minus sign, as in the next check.
  EXPECT_EQ(PingPlanner::contentHash("T", std::nullopt, t), fnv1a32Hex("T\n\n1767225600000"));
  EXPECT_EQ(PingPlanner::contentHash("T", std::nullopt, Timestamp{} - std::chrono::milliseconds(5)),
            fnv1a32Hex("T\n\n-5"));
}

}  // namespace
}  // namespace kivo
