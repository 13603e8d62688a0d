#include <gtest/gtest.h>

#include "store/note_store.h"
#include "store/watch_command.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo {
void PrintTo(const WatchNoteResult& result, std::ostream* out) { *out << toJson(result).dump(); }
}  // namespace kivo

namespace kivo::test {
namespace {

using namespace std::chrono;
using Refusal = WatchNoteRefusal;

class WatchExecutionTest : public StoreTest {
 protected:
  const Timestamp now_ = at(50'000);
  int next_ = 0;

  std::string newId() {
    char buffer[37];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", ++next_);
    return buffer;
  }
  WatchNoteCommand command(WatchNoteCommand::Action action, Timestamp createdAt) {
    return {newId(), WatchCommands::currentWatchEpoch(store_), createdAt, std::move(action)};
  }
  WatchNoteCommand command(WatchNoteCommand::Action action) {
    return command(std::move(action), now_);
  }
  WatchNoteResult run(const WatchNoteCommand& c, std::optional<Timestamp> now = std::nullopt) {
    return WatchCommands::executeWatchCommand(store_, c, now.value_or(now_));
  }
  std::int64_t receipts() {
    return *scalar<std::int64_t>("SELECT COUNT(*) FROM watch_command_receipt");
  }
  static WatchNoteCommand::SetTask task(const Note& note, std::int64_t offset, std::string marker,
                                        bool checked) {
    return {note.id, note.revision,     WatchNoteCommand::sourceHash(note.text),
            offset,  std::move(marker), checked};
  }
};

TEST_F(WatchExecutionTest, CreateMakesAVoiceNote) {
  auto result = run(command(WatchNoteCommand::Create{"milk\r\neggs"}));
  ASSERT_EQ(result.kind, WatchNoteResult::Kind::applied);
  EXPECT_EQ(result.revision, 1);
  EXPECT_EQ(store_.note(result.noteID)->text, "milk\neggs");
  EXPECT_EQ(scalar<std::string>("SELECT captureSource FROM note WHERE id = ?", result.noteID),
            "voice");
  EXPECT_EQ(run(command(WatchNoteCommand::Create{std::string("a\0b", 3)})),
            WatchNoteResult::refused(Refusal::invalidCommand));
}

TEST_F(WatchExecutionTest, RepeatedAppendIsAnsweredFromItsReceipt) {
  Note note = insert("note-a", "a");
  auto append = command(WatchNoteCommand::Append{note.id, 1, "b"});
  auto first = run(append);
  EXPECT_EQ(first, WatchNoteResult::applied(note.id, 2));
  EXPECT_EQ(store_.note(note.id)->text, "a\nb");
  EXPECT_EQ(store_.note(note.id)->modifiedAt, now_);

  store_.commitText(note.id, "edited", 2, now_, false);
  EXPECT_EQ(run(append, now_ + seconds(1)), first);
  EXPECT_EQ(store_.note(note.id)->text, "edited");
  EXPECT_EQ(receipts(), 1);

  store_.trash({note.id}, now_);
  EXPECT_EQ(run(append), WatchNoteResult::appliedTrashed(note.id, 2));
  store_.archive({note.id}, now_);
  EXPECT_EQ(run(append), WatchNoteResult::appliedArchived(note.id, 2));

  // The same id for another request.
  auto reused = append;
  reused.createdAt += milliseconds(1);
  EXPECT_EQ(run(reused), WatchNoteResult::refused(Refusal::invalidCommand));
  reused = append;
  reused.action = WatchNoteCommand::Create{"x"};
  EXPECT_EQ(run(reused), WatchNoteResult::refused(Refusal::invalidCommand));

  store_.deletePermanently({note.id});
  EXPECT_EQ(run(append), WatchNoteResult::refused(Refusal::missingTarget));
}

TEST_F(WatchExecutionTest, EpochResetRefusesOldCommandsButAnswersOldCreates) {
  auto create = command(WatchNoteCommand::Create{"x"});
  auto created = run(create);
  Note note = insert("note-a", "a");
  auto append = command(WatchNoteCommand::Append{note.id, 1, "b"});
  run(append);
  auto fresh = command(WatchNoteCommand::Append{note.id, 2, "c"});
  WatchCommands::resetWatchEpoch(store_);

  EXPECT_EQ(run(create), created);
  EXPECT_EQ(run(append), WatchNoteResult::refused(Refusal::epochMismatch));
  EXPECT_EQ(run(fresh), WatchNoteResult::refused(Refusal::epochMismatch));
  EXPECT_EQ(receipts(), 2);
  EXPECT_EQ(store_.note(note.id)->revision, 2);
}

TEST_F(WatchExecutionTest, FirstCommandOfALibraryCannotKnowTheEpoch) {
  WatchNoteCommand c{newId(), "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", now_,
                     WatchNoteCommand::Create{"x"}};
  EXPECT_EQ(run(c), WatchNoteResult::refused(Refusal::epochMismatch));
  EXPECT_TRUE(scalar<std::string>("SELECT value FROM setting WHERE key = 'watch.epoch'"));
  EXPECT_EQ(receipts(), 0);
}

TEST_F(WatchExecutionTest, FutureAndExpiredCommands) {
  auto create = [&](Timestamp createdAt) {
    return command(WatchNoteCommand::Create{"x"}, createdAt);
  };
  EXPECT_EQ(run(create(now_ + seconds(5))).kind, WatchNoteResult::Kind::applied);
  try {
    run(create(now_ + milliseconds(5'001)));
    FAIL() << "a command from the future ran";
  } catch (const WatchNoteError& error) {
    EXPECT_EQ(error.kind(), WatchNoteError::Kind::futureCommand);
  }
  EXPECT_EQ(run(create(now_ - seconds(604'800))).kind, WatchNoteResult::Kind::applied);
  auto old = create(now_ - seconds(604'801));
  EXPECT_EQ(run(old), WatchNoteResult::refused(Refusal::expired));
  EXPECT_EQ(receipts(), 2);

  // A present that steps back is measured against the stored clock.
  auto young = create(now_ - seconds(604'900));
  EXPECT_EQ(run(young, now_ - hours(1)), WatchNoteResult::refused(Refusal::expired));
}

TEST_F(WatchExecutionTest, CommandsDatedCenturiesBackAreExpiredWhateverTheClock) {
  // Seconds since 2001 of 1700-01-01 and of the earliest date the reader accepts; their
  // distance from today does not fit 64-bit nanoseconds.
  const Timestamp year1700 = *timestampFromReferenceSeconds(-9'498'643'200.0);
  const Timestamp earliest = *timestampFromReferenceSeconds(-10'178'307'200.0);
  const struct {
    const char* name;
    std::optional<std::string> storedClock;  // nothing: no clock row yet
    bool todayApplies;
  } clocks[] = {
      {"no clock", std::nullopt, true},
      {"clock at now", std::to_string(referenceSeconds(now_)), true},
      {"clock in 1700", "-9498643200", true},
      {"clock in 2261", "8121692800", false},
  };
  for (const auto& clock : clocks) {
    SCOPED_TRACE(clock.name);
    exec("DELETE FROM setting WHERE key = 'watch.commandClock'");
    if (clock.storedClock)
      exec("INSERT INTO setting (key, value) VALUES ('watch.commandClock', ?)", *clock.storedClock);
    const auto notes = scalar<std::int64_t>("SELECT COUNT(*) FROM note");
    const auto before = receipts();
    for (Timestamp createdAt : {year1700, earliest}) {
      auto ancient = command(WatchNoteCommand::Create{"x"}, createdAt);
      EXPECT_EQ(run(ancient), WatchNoteResult::refused(Refusal::expired));
      // Sent again, it is judged the same way.
      EXPECT_EQ(run(ancient), WatchNoteResult::refused(Refusal::expired));
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note"), notes);
    EXPECT_EQ(receipts(), before);
    // The clock was written and never moved back.
    EXPECT_GE(std::stod(*scalar<std::string>(
                  "SELECT value FROM setting WHERE key = 'watch.commandClock'")),
              referenceSeconds(now_));
    EXPECT_EQ(run(command(WatchNoteCommand::Create{"today"})).kind,
              clock.todayApplies ? WatchNoteResult::Kind::applied : WatchNoteResult::Kind::refused);
  }
}

TEST_F(WatchExecutionTest, AppLockRefusesAndTheRefusalIsRemembered) {
  Note note = insert("note-a", "a");
  exec("INSERT INTO setting (key, value) VALUES ('appLockEnabled', 'true')");
  auto append = command(WatchNoteCommand::Append{note.id, 1, "b"});
  EXPECT_EQ(run(append), WatchNoteResult::refused(Refusal::privacy));
  exec("DELETE FROM setting WHERE key = 'appLockEnabled'");
  EXPECT_EQ(run(append), WatchNoteResult::refused(Refusal::privacy));
  EXPECT_EQ(store_.note(note.id)->revision, 1);

  // A value that is not a Boolean counts as locked.
  exec("INSERT INTO setting (key, value) VALUES ('mobile.appLock', '\"off\"')");
  EXPECT_EQ(run(command(WatchNoteCommand::Append{note.id, 1, "b"})),
            WatchNoteResult::refused(Refusal::privacy));
}

TEST_F(WatchExecutionTest, ReceiptTableIsBounded) {
  const std::string epoch = WatchCommands::currentWatchEpoch(store_);
  db_.write([&](Connection& c) {
    for (int i = 0; i < 4096; ++i)
      c.execute("INSERT INTO watch_command_receipt VALUES (?, ?, '{}', x'7b7d', ?)", epoch,
                std::to_string(i), now_ - hours(1));
  });
  try {
    run(command(WatchNoteCommand::Create{"x"}));
    FAIL() << "the receipt table grew past its bound";
  } catch (const WatchNoteError& error) {
    EXPECT_EQ(error.kind(), WatchNoteError::Kind::receiptCapacity);
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 0);
  exec("UPDATE watch_command_receipt SET recordedAt = ? WHERE commandID = '0'",
       now_ - hours(24 * 8));
  EXPECT_EQ(run(command(WatchNoteCommand::Create{"x"})).kind, WatchNoteResult::Kind::applied);
  EXPECT_EQ(receipts(), 4096);
}

TEST_F(WatchExecutionTest, CorruptSettingsFailWithTheirErrors) {
  exec("INSERT INTO setting (key, value) VALUES ('watch.libraryID', ?)",
       "\"" + std::string(64, 'A') + "\"");
  try {
    WatchCommands::watchLibraryID(store_);
    FAIL();
  } catch (const WatchNoteError& error) {
    EXPECT_EQ(error.kind(), WatchNoteError::Kind::corruptLibraryID);
  }
  exec("DELETE FROM setting WHERE key = 'watch.libraryID'");
  const std::string id = WatchCommands::watchLibraryID(store_);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(WatchCommands::watchLibraryID(store_), id);

  exec("INSERT INTO setting (key, value) VALUES ('watch.epoch', '\"nope\"')");
  EXPECT_EQ(test::errorOf<WatchNoteError>([&] { WatchCommands::currentWatchEpoch(store_); }),
            WatchNoteError(WatchNoteError::Kind::corruptEpoch));
  EXPECT_NE(WatchCommands::resetWatchEpoch(store_), "");
  exec("INSERT INTO setting (key, value) VALUES ('watch.commandClock', '\"later\"')");
  EXPECT_EQ(test::errorOf<WatchNoteError>([&] { run(command(WatchNoteCommand::Create{"x"})); }),
            WatchNoteError(WatchNoteError::Kind::clock));
}

TEST_F(WatchExecutionTest, AppendChecksTheNoteFirstThenTheText) {
  Note note = insert("note-a", "a");
  Note archived = insert("note-b", "b");
  store_.archive({archived.id}, now_);
  Note readOnly = insert("note-c", "c");
  exec("UPDATE note SET isReadOnly = 1 WHERE id = ?", readOnly.id);
  struct Case {
    WatchNoteCommand::Append append;
    WatchNoteResult expected;
  } cases[] = {
      {{"missing", 1, "  \n "}, WatchNoteResult::refused(Refusal::missingTarget)},
      {{note.id, 1, "  \n "}, WatchNoteResult::refused(Refusal::invalidCommand)},
      {{"", 1, "x"}, WatchNoteResult::refused(Refusal::invalidCommand)},
      {{note.id, -1, "x"}, WatchNoteResult::refused(Refusal::invalidCommand)},
      {{archived.id, 2, "x"}, WatchNoteResult::refused(Refusal::missingTarget)},
      {{readOnly.id, 1, "x"}, WatchNoteResult::refused(Refusal::readOnly)},
      {{note.id, 2, "x"}, WatchNoteResult::refused(Refusal::staleTarget)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(command(c.append)), c.expected) << c.append.noteID << " " << c.append.text;
  EXPECT_EQ(store_.note(note.id)->revision, 1);

  // A text ending in a line feed still gets one more.
  Note ending = insert("note-d", "a\n");
  run(command(WatchNoteCommand::Append{ending.id, 1, "b"}));
  EXPECT_EQ(store_.note(ending.id)->text, "a\n\nb");

  // The resulting text may reach 1 MiB, not more.
  Note big = insert("note-e", std::string(1'048'576 - 2, 'a'));
  EXPECT_EQ(run(command(WatchNoteCommand::Append{big.id, 1, "bb"})),
            WatchNoteResult::refused(Refusal::invalidCommand));
  EXPECT_EQ(run(command(WatchNoteCommand::Append{big.id, 1, "b"})),
            WatchNoteResult::applied(big.id, 2));
}

TEST_F(WatchExecutionTest, SetTaskSwitchesOnlyTheBoxTheSenderSaw) {
  Note list = insert("note-a", "- [ ] milk");
  auto result = run(command(task(list, 2, "[ ]", true)));
  EXPECT_EQ(result, WatchNoteResult::applied(list.id, 2));
  EXPECT_EQ(store_.note(list.id)->text, "- [x] milk");
  EXPECT_EQ(store_.note(list.id)->modifiedAt, now_);

  Note open = insert("note-b", "- [ ] a\n- [X] b");
  EXPECT_EQ(run(command(task(open, 2, "[ ]", false))), WatchNoteResult::applied(open.id, 1));
  auto upper = task(open, 2, "[ ]", true);
  for (char& c : upper.sourceSHA256) c = static_cast<char>(std::toupper(c));

  Note prose = insert("note-c", "plain [ ] prose");
  Note combining = insert("note-d", "- [ ]\u0301 a");
  Note astral = insert("note-e", "\U0001F600\n- [ ] a");
  struct Case {
    const char* name;
    WatchNoteCommand::SetTask action;
    WatchNoteResult expected;
  } cases[] = {
      {"upper-case digest", upper, WatchNoteResult::refused(Refusal::staleTarget)},
      {"wrong marker", task(open, 2, "[x]", true), WatchNoteResult::refused(Refusal::staleTarget)},
      {"not a marker", task(open, 2, "[?]", true), WatchNoteResult::refused(Refusal::staleTarget)},
      {"past the end", task(open, 14, "[X]", false),
       WatchNoteResult::refused(Refusal::staleTarget)},
      {"brackets in prose", task(prose, 6, "[ ]", true),
       WatchNoteResult::refused(Refusal::staleTarget)},
      {"box followed by a combining mark", task(combining, 2, "[ ]", true),
       WatchNoteResult::refused(Refusal::staleTarget)},
      {"inside a surrogate pair", task(astral, 1, "[ ]", true),
       WatchNoteResult::refused(Refusal::staleTarget)},
      {"second line, done box", task(open, 10, "[X]", false), WatchNoteResult::applied(open.id, 2)},
      {"after a surrogate pair", task(astral, 5, "[ ]", true),
       WatchNoteResult::applied(astral.id, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(run(command(c.action)), c.expected) << c.name;
  EXPECT_EQ(store_.note(open.id)->text, "- [ ] a\n- [ ] b");
  EXPECT_EQ(store_.note(astral.id)->text, "\U0001F600\n- [x] a");
}

}  // namespace
}  // namespace kivo::test
