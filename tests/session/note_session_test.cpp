/*
 * Follows a note session from opening to its end, with a store that counts commits and a clock
 * moved by hand. An edit names a transaction id and the revision it builds on; the session appends
 * it to the journal, acknowledges it, tells the listeners and schedules a commit 400 ms later,
 * which writes the store and empties the journal. Closing or dropping the session skips that
 * commit, and the next open replays the journal instead. The session's own revision counts from 0
 * and is separate from the store's.
 */
#include "session/note_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/log.h"
#include "journal/journal_entry.h"
#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Kind = ApplyResult::Kind;

TEST_F(SessionTest, ABurstOfChangesIsCommittedOnceAfterTheLastOne) {
  store_->put("note", "hello", 7);
  auto session = open();
  std::vector<NoteSession::Activity> activity;
  session->addActivityListener([&](const auto& a) { activity.push_back(a); });

  // Edits fall at 0, 100 and 200 ms, and each restarts the 400 ms delay, so the commit is due at
  // 600 ms. The first wait below ends at 599 ms, one short of it.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) wait(100ms);
    EXPECT_EQ(session->apply(tx(i), i, appending(*session, "!")), ApplyResult::acked(i + 1));
  }
  wait(399ms);
  EXPECT_EQ(store_->commits, 0);
  EXPECT_NE(journalBytes(), "");
  wait(1ms);
  EXPECT_EQ(store_->commits, 1);
  EXPECT_EQ(store_->notes["note"].text, "hello!!!");
  EXPECT_EQ(store_->notes["note"].revision, 8);
  EXPECT_EQ(session->committedStoreRevision(), 8);
  EXPECT_EQ(journalBytes(), "");
  // No timer is left behind that would commit the same text again.
  wait(10s);
  EXPECT_EQ(store_->commits, 1);
  // Three edits and one commit, each reported once.
  ASSERT_EQ(activity.size(), 4u);
  EXPECT_EQ(activity.back().kind, NoteSession::Activity::Kind::committed);
  EXPECT_EQ(activity.back().text, "hello!!!");
}

TEST_F(SessionTest, RefusedChangesLeaveTheTextAlone) {
  store_->put("note", "abc");
  auto session = open();
  // The last argument of insertAt is the length of the text the change was made for, which must
  // match the session's text.
  ASSERT_EQ(session->apply("a", 0, insertAt(3, "d", 3)), ApplyResult::acked(1));
  ASSERT_EQ(session->apply("b", 1, insertAt(4, "e", 4)), ApplyResult::acked(2));

  struct Case {
    const char* name;
    std::string txId;
    std::int64_t base;
    ChangeSet changes;
    ApplyResult expected;
  };
  // The text is now five characters long at revision 2. The repeated id arrives with a valid base
  // and length, so the id alone makes it a duplicate, and the answer carries the current revision
  // 2, not the 1 of its first acknowledgement. The wrong length describes a text of four
  // characters.
  const Case cases[] = {
      {"repeated txId, even after others", "a", 2, insertAt(5, "x", 5), ApplyResult::duplicate(2)},
      {"stale base revision", "c", 1, insertAt(5, "x", 5), ApplyResult::needsFullText(2)},
      {"future base revision", "c", 3, insertAt(5, "x", 5), ApplyResult::needsFullText(2)},
      {"wrong length", "c", 2, insertAt(4, "x", 4), ApplyResult::needsFullText(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session->apply(c.txId, c.base, c.changes), c.expected);
    EXPECT_EQ(session->text(), "abcde");
  }
  // A refused txId was not remembered: it may come again with the right base.
  EXPECT_EQ(session->apply("c", 2, insertAt(5, "f", 5)), ApplyResult::acked(3));
}

TEST_F(SessionTest, OnlyTheLast512TxIdsAreRemembered) {
  store_->put("note", "");
  auto session = open();
  // The loop runs 513 times, for ids 0 to 512, one more than is remembered, and leaves the session
  // at revision 513.
  for (int i = 0; i <= 512; ++i) {
    ASSERT_EQ(session->apply(tx(i), i, appending(*session, "x")).kind, Kind::acked);
  }
  // Base 0 is long stale, yet the answer is a duplicate: the id is looked up before the base is
  // compared. A client that resends after a lost answer thus learns that its edit arrived.
  EXPECT_EQ(session->apply(tx(1), 0, appending(*session, "x")), ApplyResult::duplicate(513));
  // tx-0 was evicted by the 512th newer one: it is new again, and stale.
  EXPECT_EQ(session->apply(tx(0), 0, appending(*session, "x")), ApplyResult::needsFullText(513));
}

TEST_F(SessionTest, TheBaseIsWrittenWithTheFirstEntryAndAgainWhenTheFileWasEmptied) {
  store_->put("note", "ab", 4);
  auto session = open();
  ASSERT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)).kind, Kind::acked);
  // The base holds the store's revision and the text before the first entry, so that base plus
  // entries gives the session's text. The second edit must leave it alone, or "c" would be applied
  // twice on replay.
  EXPECT_EQ(readFileIfExists(baseFile()), JournalBase(4, "ab").encode());
  ASSERT_EQ(session->apply("t2", 1, insertAt(3, "d", 3)).kind, Kind::acked);
  EXPECT_EQ(readFileIfExists(baseFile()), JournalBase(4, "ab").encode());
  EXPECT_EQ(journalBytes(), JournalEntry("t1", 0, insertAt(2, "c", 2)).encode() + "\n" +
                                JournalEntry("t2", 1, insertAt(3, "d", 3)).encode() + "\n");

  // Emptying the file drops the entries for "c" and "d". The next append has to write a base that
  // already contains them, or a replay would lose both. Its revision stays 4 because nothing was
  // committed.
  std::filesystem::resize_file(journalFile(), 0);
  ASSERT_EQ(session->apply("t3", 2, insertAt(4, "e", 4)).kind, Kind::acked);
  EXPECT_EQ(readFileIfExists(baseFile()), JournalBase(4, "abcd").encode());
  EXPECT_EQ(journalBytes(), JournalEntry("t3", 2, insertAt(4, "e", 4)).encode() + "\n");
}

TEST_F(SessionTest, AfterTheDebouncedCommitTheNextEditAppendsOnlyItsLineToABaseWrittenAhead) {
  struct Case {
    const char* name;
    // What happens between the commit and the next edit; whether that edit writes the base.
    std::function<void(NoteSession&)> meanwhile;
    bool writesBase;
  };
  // The base written at the commit serves as long as it still matches the session's text and is on
  // disk. An adopted outside text breaks the first condition, the removed file the second.
  const Case cases[] = {
      {"nothing", [](NoteSession&) {}, false},
      {"a flush", [](NoteSession& s) { s.flush(); }, false},
      {"an outside text adopted",
       [&](NoteSession& s) {
         store_->writeOutside("note", "from outside");
         ASSERT_EQ(s.libraryDidChange().kind, ExternalChangeOutcome::Kind::adopted);
       },
       true},
      {"the base removed behind its back",
       [&](NoteSession&) { std::filesystem::remove(baseFile()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->put("note", "hello", 7);
    auto session = open();
    ASSERT_EQ(session->apply("first", 0, appending(*session, "!")).kind, Kind::acked);
    wait(400ms);
    ASSERT_EQ(store_->notes["note"].text, "hello!");
    EXPECT_EQ(journalBytes(), "");
    // The commit took the store from revision 7 to 8, and the base for the next edit is already on
    // disk although no entry follows it yet.
    EXPECT_EQ(readFileIfExists(baseFile()), JournalBase(8, "hello!").encode());

    c.meanwhile(*session);
    int baseWrites = 0;
    // Installed after the step in between, so that only base writes made by the next edit are
    // counted.
    session->journal().beforeBaseWrite = [&](const auto&) { ++baseWrites; };
    // Read afresh because adopting an outside text may have moved the revision.
    const std::int64_t revision = session->revision();
    ASSERT_EQ(session->apply("next", revision, appending(*session, "?")).kind, Kind::acked);
    EXPECT_EQ(baseWrites, c.writesBase ? 1 : 0);
    // What a crash now would replay.
    EXPECT_EQ(EditJournal::replayText(readFileIfExists(baseFile()).value_or(""), journalBytes()),
              session->text());
    // Closing keeps the uncommitted edit in the journal. Without removing both files the next case
    // would replay it on opening.
    session->close();
    std::filesystem::remove(journalFile());
    std::filesystem::remove(baseFile());
  }
}

TEST_F(SessionTest, ABaseWrittenAheadForNoEditIsGoneWithTheSession) {
  store_->put("note", "hello", 7);
  auto session = open();
  ASSERT_EQ(session->apply("first", 0, appending(*session, "!")).kind, Kind::acked);
  wait(400ms);
  ASSERT_TRUE(std::filesystem::exists(baseFile()));
  // The journal has no entries after the commit, so the base protects nothing and closing removes
  // it.
  session->close();
  EXPECT_FALSE(std::filesystem::exists(baseFile()));
  EXPECT_EQ(journalBytes(), "");
}

TEST_F(SessionTest, AFailedAppendAcknowledgesNothingAndAPoisonedJournalIsHealedByAFlush) {
  store_->put("note", "ab");
  auto session = open();
  int textCalls = 0;
  session->addTextListener([&](const auto&, const auto&) { ++textCalls; });
  ScopedLogCapture logs;

  // The line fails and so does the rollback: the journal is poisoned.
  session->journal().faultInjector = [](const JournalOperation& op, const auto&) {
    if (op.kind == JournalOperation::Kind::write || op.kind == JournalOperation::Kind::truncate) {
      throw std::runtime_error("disk full");
    }
  };
  // An edit that is not in the journal must not be acknowledged, since a crash would lose it.
  // Text, revision, listeners and the commit timer all stay as they were.
  EXPECT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)), ApplyResult::needsFullText(0));
  EXPECT_EQ(session->text(), "ab");
  EXPECT_EQ(textCalls, 0);
  EXPECT_EQ(clock_.scheduledCount(), 0u);
  EXPECT_EQ(logs.count(LogLevel::error, "note note: journal append failed, tx not acked"), 1u);
  ASSERT_TRUE(session->journal().isPoisoned());
  EXPECT_FALSE(session->acceptsEdits());
  // receive() refuses just as apply() does while the journal is poisoned.
  EXPECT_EQ(session->receive("t1", 0, insertAt(2, "c", 2)).first, ApplyResult::needsFullText(0));

  // While the disk is still failing the forced flush cannot heal it.
  EXPECT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)), ApplyResult::needsFullText(0));
  EXPECT_GE(logs.count(LogLevel::error, "note note: journal truncation failed, will retry"), 1u);

  session->journal().faultInjector = nullptr;
  // The forced flush can now truncate the file, which heals the journal before the line is
  // appended. The same id is accepted because the failed attempts never recorded it.
  EXPECT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)), ApplyResult::acked(1));
  EXPECT_TRUE(session->acceptsEdits());
  EXPECT_EQ(textCalls, 1);
}

TEST_F(SessionTest, ListenersHearOtherEditorsAndSkipOnesRemovedMeanwhile) {
  store_->put("note", "");
  auto session = open();
  std::vector<std::string> heard;
  // Declared ahead of the first listener, which captures it by reference, and filled in below
  // before any edit runs the callbacks.
  NoteSession::ListenerToken second;
  auto first = session->addTextListener([&](const std::string& text, const auto&) {
    heard.push_back("first " + text);
    // The second listener is removed while the first edit is being delivered, before its turn, and
    // must not be called even for that edit.
    session->removeListener(second);
  });
  second = session->addTextListener([&](const auto&, const auto&) { heard.push_back("second"); });
  auto third = session->addTextListener(
      [&](const std::string& text, const auto&) { heard.push_back("third " + text); });
  EXPECT_EQ(first.id, 1);

  // The third editor sent the change: it is not told of it.
  session->apply("t1", 0, insertAt(0, "a", 0), third);
  EXPECT_EQ(heard, std::vector<std::string>{"first a"});
  session->apply("t2", 1, insertAt(1, "b", 1));
  EXPECT_EQ(heard, (std::vector<std::string>{"first a", "first ab", "third ab"}));
  // Of three listeners, the first and third remain.
  EXPECT_EQ(session->textListenerCount(), 2u);
}

TEST_F(SessionTest, ReceiveTellsNobodyUntilTheFollowUpRuns) {
  store_->put("note", "");
  auto session = open();
  std::vector<NoteSession::Activity::Kind> events;
  // A text listener has no activity kind to report, so a default value stands for its call and the
  // size counts both kinds of listener.
  session->addTextListener([&](const auto&, const auto&) { events.push_back({}); });
  session->addActivityListener([&](const auto& a) { events.push_back(a.kind); });
  // The edit is applied and acknowledged here, while telling the listeners is left to the returned
  // function, which the caller runs when it chooses.
  auto [result, followUp] = session->receive("t1", 0, insertAt(0, "a", 0));
  EXPECT_EQ(result, ApplyResult::acked(1));
  EXPECT_TRUE(events.empty());
  followUp();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back(), NoteSession::Activity::Kind::edited);

  // The edit is taken while the session is open, but by the time its follow-up runs the session is
  // closed, so the listeners hear nothing.
  auto [_, late] = session->receive("t2", 1, insertAt(1, "b", 1));
  session->close();
  late();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(SessionTest, AClosedSessionRefusesEverythingAndKeepsItsEditsInTheJournal) {
  store_->put("note", "ab");
  auto session = open();
  ASSERT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)).kind, Kind::acked);
  session->close();
  EXPECT_TRUE(session->isInvalidated());
  // The edit fits revision 1 and the text, so the refusal comes from the closing alone.
  EXPECT_EQ(session->apply("t2", 1, insertAt(3, "d", 3)), ApplyResult::needsFullText(1));
  EXPECT_THROW(session->flush(), NoteSessionError);
  EXPECT_THROW(session->libraryDidChange(), NoteSessionError);
  EXPECT_THROW(session->recoverText("x", 0), NoteSessionError);
  EXPECT_THROW(session->discardJournal(1), NoteSessionError);
  // Well past the 400 ms delay: the commit scheduled by t1 must not run after closing.
  wait(1s);
  EXPECT_EQ(store_->commits, 0);

  session.reset();
  // Opening replays the journal and commits the result at once, without waiting for the delay. One
  // replayed entry gives revision 1.
  auto reopened = open();
  EXPECT_EQ(store_->notes["note"].text, "abc");
  EXPECT_EQ(reopened->revision(), 1);
  EXPECT_EQ(journalBytes(), "");
}

TEST_F(SessionTest, ADroppedSessionNeverCommitsButItsSuccessorReplays) {
  store_->put("note", "ab");
  auto session = open();
  ASSERT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)).kind, Kind::acked);
  // Releasing the last reference must cancel the pending commit as well, without close() being
  // called.
  session.reset();
  wait(1s);
  EXPECT_EQ(store_->commits, 0);
  auto reopened = open();
  EXPECT_EQ(store_->commits, 1);
  EXPECT_EQ(reopened->text(), "abc");
  // The replayed txId is remembered.
  EXPECT_EQ(reopened->apply("t1", 1, insertAt(3, "c", 3)), ApplyResult::duplicate(1));
}

TEST_F(SessionTest, FlushWithoutEditsWritesNothing) {
  store_->put("note", "a\r\nb");
  auto session = open();
  EXPECT_EQ(session->text(), "a\nb");
  session->flush();
  // The session turns CRLF into LF, so its text differs from the row. That alone is no edit, and a
  // flush must not rewrite the note. Attempts are counted, so a refused commit would show too.
  EXPECT_EQ(store_->commitAttempts, 0);
}

TEST_F(SessionTest, DiscardingTheJournalNeedsTheCurrentRevision) {
  store_->put("note", "ab");
  auto session = open();
  ASSERT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)).kind, Kind::acked);
  // The edit raised the revision to 1, so a caller that still names 0 has not seen it and may not
  // throw it away.
  EXPECT_THROW(session->discardJournal(0), FileOperationError);
  EXPECT_NE(journalBytes(), "");
  session->discardJournal(1);
  EXPECT_EQ(journalBytes(), "");
  // The commit that t1 scheduled must not write the discarded edit later.
  wait(1s);
  EXPECT_EQ(store_->commits, 0);
}

TEST_F(SessionTest, OpeningRefusesMissingLockedAndGuardedNotes) {
  store_->put("locked", "x").isLocked = true;
  store_->put("held", "x");
  EXPECT_EQ(errorOf<StoreError>([&] { open("missing"); })->kind(), StoreError::Kind::noteNotFound);
  EXPECT_EQ(errorOf<StoreError>([&] { open("locked"); })->kind(), StoreError::Kind::noteLocked);

  // No session has opened here yet, so the directory for the marker files is created by hand.
  std::filesystem::create_directories(journalDir());
  auto aborted = JournalVariantRecovery::abortedMarkerURL("held", journalDir());
  std::ofstream(aborted) << "{}";
  EXPECT_EQ(errorOf<JournalVariantRecovery::Failure>([&] { open("held"); })->kind(),
            JournalVariantRecovery::Failure::Kind::partialReplayBlocked);
  // With the confirmation marker beside the aborted one, the refusal changes from a blocked
  // partial replay to a missing key. Opening still fails.
  std::ofstream(JournalVariantRecovery::confirmationMarkerURL("held", journalDir())) << "{}";
  EXPECT_EQ(errorOf<JournalVariantRecovery::Failure>([&] { open("held"); })->kind(),
            JournalVariantRecovery::Failure::Kind::requiresKey);
  // A refused open must not leave its note registered as live.
  EXPECT_TRUE(NoteSessionRegistry::liveNoteIDs(journalDir()).empty());
}

}  // namespace
}  // namespace kivo::test
