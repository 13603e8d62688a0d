#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "journal/journal_entry.h"
#include "session/note_session.h"
#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Outcome = ExternalChangeOutcome;

// Replaces line `n` of the session's ten-line text through the session.
ApplyResult editLine(NoteSession& session, const std::string& txId, int n,
                     const std::string& replacement) {
  std::string old = "line " + std::to_string(n) + "\n";
  auto at = static_cast<std::int64_t>(session.text().find(old));
  auto length = static_cast<std::int64_t>(session.text().size());
  ChangeSet changes;
  if (at > 0) changes.sections.push_back(ChangeSet::Retain{at});
  changes.sections.push_back(
      ChangeSet::Replace{static_cast<std::int64_t>(old.size()), replacement + "\n"});
  changes.sections.push_back(
      ChangeSet::Retain{length - at - static_cast<std::int64_t>(old.size())});
  return session.apply(txId, session.revision(), changes);
}

TEST_F(SessionTest, NothingHappenedOrOnlyTheRevisionMoved) {
  store_->put("note", tenLines(), 3);
  auto session = open();
  EXPECT_EQ(session->libraryDidChange(), Outcome::unchanged());
  EXPECT_EQ(store_->commitAttempts, 0);

  ASSERT_EQ(editLine(*session, "t1", 1, "edited").kind, ApplyResult::Kind::acked);
  store_->notes["note"].revision = 9;  // another column changed
  EXPECT_EQ(session->libraryDidChange(), Outcome::unchanged());
  EXPECT_EQ(store_->notes["note"].revision, 10);
  EXPECT_EQ(store_->notes["note"].text, withLine(tenLines(), 1, "edited"));
  EXPECT_EQ(journalBytes(), "");
}

TEST_F(SessionTest, LibraryTextIsAdoptedWhenTheSessionHasNoEdits) {
  store_->put("note", tenLines(), 3);
  auto session = open();
  std::vector<std::pair<std::string, ChangeSet>> texts;
  std::vector<NoteSession::Activity> activity;
  session->addTextListener(
      [&](const auto& text, const auto& changes) { texts.emplace_back(text, changes); });
  session->addActivityListener([&](const auto& a) { activity.push_back(a); });

  std::string outside = withLine(tenLines(), 5, "from sync");
  store_->writeOutside("note", outside);
  EXPECT_EQ(session->libraryDidChange(), Outcome::adopted());
  EXPECT_EQ(session->text(), outside);
  EXPECT_EQ(session->revision(), 1);
  EXPECT_EQ(session->committedStoreRevision(), 4);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].second.apply(tenLines()), outside);
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0], NoteSession::Activity::externalChange(tenLines(), outside,
                                                               store_->notes["note"].modifiedAt));
  EXPECT_EQ(store_->commitAttempts, 0);
}

TEST_F(SessionTest, EditsOnDifferentLinesMerge) {
  store_->put("note", tenLines(), 3);
  auto session = open();
  std::vector<std::string> texts;
  session->addTextListener([&](const auto& text, const auto&) { texts.push_back(text); });
  ASSERT_EQ(editLine(*session, "t1", 1, "mine").kind, ApplyResult::Kind::acked);
  store_->writeOutside("note", withLine(tenLines(), 5, "theirs"));

  EXPECT_EQ(session->libraryDidChange(), Outcome::merged());
  std::string merged = withLine(withLine(tenLines(), 1, "mine"), 5, "theirs");
  EXPECT_EQ(store_->notes["note"].text, merged);
  EXPECT_EQ(session->text(), merged);
  EXPECT_EQ(texts.back(), merged);
  EXPECT_EQ(session->committedStoreRevision(), 5);
  EXPECT_TRUE(store_->copies.empty());
  EXPECT_EQ(journalBytes(), "");
  // The pending debounced commit was cancelled: nothing more is written.
  wait(1s);
  EXPECT_EQ(store_->commits, 1);
}

TEST_F(SessionTest, EditsOfTheSameLineSplitOffAConflictCopy) {
  store_->put("note", tenLines(), 3);
  auto session = open();
  std::vector<std::string> copiesHeard;
  session->addConflictCopyListener([&](const auto& id) { copiesHeard.push_back(id); });
  ASSERT_EQ(editLine(*session, "t1", 1, "mine").kind, ApplyResult::Kind::acked);
  std::string theirs = withLine(tenLines(), 1, "theirs");
  store_->writeOutside("note", theirs);

  auto outcome = session->libraryDidChange();
  ASSERT_EQ(store_->copies.size(), 1u);
  EXPECT_EQ(outcome, Outcome::conflictCopy(store_->copies[0]));
  EXPECT_EQ(copiesHeard, store_->copies);
  EXPECT_EQ(store_->notes[store_->copies[0]].text, theirs);
  EXPECT_EQ(store_->notes["note"].text, withLine(tenLines(), 1, "mine"));
  EXPECT_EQ(session->text(), withLine(tenLines(), 1, "mine"));
  EXPECT_EQ(session->committedStoreRevision(), 5);
}

TEST_F(SessionTest, AWriterThatWinsEveryRaceIsGivenUpOn) {
  store_->put("note", "a\n", 1);
  auto session = open();
  ASSERT_EQ(session->apply("t1", 0, insertAt(2, "b\n", 2)).kind, ApplyResult::Kind::acked);
  // Another writer bumps the row just before every commit, leaving the text as it was.
  store_->beforeCommit = [&] { ++store_->notes["note"].revision; };
  ScopedLogCapture logs;

  store_->notes["note"].revision = 2;
  auto error = errorOf<StoreError>([&] { session->libraryDidChange(); });
  EXPECT_EQ(error->kind(), StoreError::Kind::revisionConflict);
  EXPECT_EQ(store_->commitAttempts, 3);
  EXPECT_EQ(logs.count(LogLevel::error, "note note: giving up after 3 revision conflicts"), 1u);

  store_->commitAttempts = 0;
  error = errorOf<StoreError>([&] { session->flush(); });
  EXPECT_EQ(error->current(), store_->notes["note"].revision);
  EXPECT_EQ(store_->commitAttempts, 4);
  EXPECT_EQ(logs.count(LogLevel::error, "note note: giving up after 3 revision conflicts"), 2u);
  // Nothing acknowledged was lost; the journal still replays to the session's text.
  EXPECT_EQ(session->text(), "a\nb\n");
  EXPECT_NE(journalBytes(), "");

  store_->beforeCommit = nullptr;
  session->flush();
  EXPECT_EQ(store_->notes["note"].text, "a\nb\n");
}

TEST_F(SessionTest, AFailedMergeCommitLeavesTheEditToTheNextSession) {
  store_->put("note", tenLines(), 3);
  auto session = open();
  // A commit that fails leaves the editor's entry in the journal.
  store_->beforeCommit = [] { throw std::runtime_error("disk gone"); };
  ASSERT_EQ(editLine(*session, "t1", 1, "mine").kind, ApplyResult::Kind::acked);
  wait(1s);
  store_->beforeCommit = nullptr;
  store_->writeOutside("note", withLine(tenLines(), 5, "theirs"));
  // The merge's own commit fails too: the text stays, the journal still has the edit.
  store_->beforeCommit = [] { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(session->libraryDidChange(), std::runtime_error);
  store_->beforeCommit = nullptr;

  // The session is dropped; its successor must find the edit in the journal.
  session.reset();
  auto reopened = open();
  std::string merged = withLine(withLine(tenLines(), 1, "mine"), 5, "theirs");
  EXPECT_EQ(reopened->text(), merged);
  EXPECT_EQ(store_->notes["note"].text, merged);
}

TEST_F(SessionTest, RecoveredTextGoesToTheStoreUnlessTheSessionHoldsIt) {
  store_->put("note", "a\nb");
  auto session = open();
  std::vector<std::string> copiesHeard;
  session->addConflictCopyListener([&](const auto& id) { copiesHeard.push_back(id); });

  auto same = session->recoverText("a\r\nb", 0);
  EXPECT_FALSE(same.created);
  EXPECT_EQ(same.note.id, "note");
  EXPECT_TRUE(store_->recoveredTexts.empty());

  // Made from a revision the session has moved on from: another version of the note.
  ChangeSet typed;
  typed.sections = {ChangeSet::Retain{3}, ChangeSet::Replace{0, "b"}};
  ASSERT_EQ(session->apply("t1", 0, typed).kind, ApplyResult::Kind::acked);
  auto other = session->recoverText("a\nc", 0);
  EXPECT_TRUE(other.created);
  EXPECT_EQ(copiesHeard, std::vector<std::string>{other.note.id});
  EXPECT_EQ(session->text(), "a\nbb");

  // Locked since the session opened: the store decides, even for the same text.
  store_->notes["note"].isLocked = true;
  session->recoverText("a\nbb", 1);
  EXPECT_EQ(store_->recoveredTexts.size(), 2u);

  EXPECT_EQ(errorOf<FileOperationError>([&] { session->recoverText("x", -1); })->kind(),
            FileOperationError::Kind::fileWriteUnknown);
  EXPECT_EQ(store_->recoveredTexts.size(), 2u);
}

// The editor's text made from the session's own revision is the rest of that editor's typing:
// it goes in as an edit, journaled before the answer and told to every other listener, and no
// copy of the note is made. A note that takes no edits keeps the store's way.
TEST_F(SessionTest, RecoveredTextMadeFromTheCurrentRevisionIsTheEditorsEdit) {
  store_->put("note", "a\nb");
  auto session = open();
  std::vector<std::string> copiesHeard;
  session->addConflictCopyListener([&](const auto& id) { copiesHeard.push_back(id); });
  int originHeard = 0;
  const auto origin = session->addTextListener([&](const auto&, const auto&) { ++originHeard; });
  std::vector<std::string> othersHeard;
  session->addTextListener([&](const auto& text, const ChangeSet& changes) {
    othersHeard.push_back(changes.apply("a\nb") == text ? text : "<changes do not fit>");
  });

  const auto recovered = session->recoverText("a\nb typed on", 0, origin);
  EXPECT_FALSE(recovered.created);
  EXPECT_EQ(recovered.note.id, "note");
  EXPECT_EQ(session->text(), "a\nb typed on");
  EXPECT_EQ(session->revision(), 1);
  EXPECT_NE(journalBytes().find("typed on"), std::string::npos) << "not journaled";
  EXPECT_EQ(othersHeard, std::vector<std::string>{"a\nb typed on"});
  EXPECT_EQ(originHeard, 0);
  EXPECT_TRUE(copiesHeard.empty());
  EXPECT_TRUE(store_->recoveredTexts.empty());
  session->flush();
  EXPECT_EQ(store_->notes["note"].text, "a\nb typed on");

  for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(Note&)>>>{
           {"read-only", [](Note& n) { n.isReadOnly = true; }},
           {"in the trash", [](Note& n) { n.location = NoteLocation::trash; }}}) {
    SCOPED_TRACE(what);
    Note& stored = store_->notes["note"];
    const Note before = stored;
    change(stored);
    const std::int64_t revision = session->revision();
    EXPECT_TRUE(session->recoverText(session->text() + "!", revision).created);
    EXPECT_EQ(session->revision(), revision);
    stored = before;
  }
}

// Opening with a journal left behind.

class ReplayTest : public SessionTest {
 protected:
  // Leaves a journal of "ab" -> "abc" -> "abcd" on base revision 5, as a session would.
  void leaveJournal() {
    store_->put("note", "ab", 5);
    auto session = open();
    session->apply("t1", 0, insertAt(2, "c", 2));
    session->apply("t2", 1, insertAt(3, "d", 3));
  }
};

TEST_F(ReplayTest, TheJournalTextWinsWhenTheLibraryIsAtTheBaseOrOnTheWay) {
  struct Case {
    const char* name;
    std::string libraryText;
    std::int64_t libraryRevision;
  };
  const Case cases[] = {
      {"untouched row", "ab", 5},
      {"earlier commit landed, truncation did not", "abc", 6},
      {"last state already committed", "abcd", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leaveJournal();
    store_->put("note", c.libraryText, c.libraryRevision);
    store_->copies.clear();
    auto session = open();
    EXPECT_EQ(session->text(), "abcd");
    EXPECT_EQ(session->revision(), 2);
    EXPECT_EQ(store_->notes["note"].text, "abcd");
    EXPECT_TRUE(store_->copies.empty());
    EXPECT_FALSE(session->recoveryConflictCopyId());
    EXPECT_EQ(journalBytes(), "");
    EXPECT_EQ(session->apply("t2", 2, insertAt(4, "x", 4)), ApplyResult::duplicate(2));
  }
}

TEST_F(ReplayTest, AnOutsideEditMeanwhileIsMergedOrCopied) {
  store_->put("note", tenLines(), 5);
  {
    auto session = open();
    editLine(*session, "t1", 1, "mine");
  }
  store_->put("note", withLine(tenLines(), 5, "theirs"), 6);
  auto merged = open();
  EXPECT_EQ(merged->text(), withLine(withLine(tenLines(), 1, "mine"), 5, "theirs"));
  EXPECT_EQ(store_->notes["note"].text, merged->text());
  EXPECT_EQ(merged->revision(), 1);
  EXPECT_TRUE(store_->copies.empty());
  merged.reset();

  std::string before = store_->notes["note"].text;
  {
    auto session = open();
    editLine(*session, "t2", 2, "mine again");
  }
  std::string theirs = withLine(before, 2, "theirs too");
  store_->writeOutside("note", theirs);
  ScopedLogCapture logs;
  auto copied = open();
  ASSERT_EQ(store_->copies.size(), 1u);
  EXPECT_EQ(copied->recoveryConflictCopyId(), store_->copies[0]);
  EXPECT_EQ(store_->notes[store_->copies[0]].text, theirs);
  EXPECT_EQ(store_->notes["note"].text, copied->text());
  EXPECT_EQ(copied->text(), withLine(before, 2, "mine again"));
  EXPECT_EQ(
      logs.count(LogLevel::notice, "recovery conflict, store text kept as " + store_->copies[0]),
      1u);
}

TEST_F(ReplayTest, AJournalThatCannotBeReplayedIsSetAside) {
  using Path = std::filesystem::path;
  struct Case {
    const char* name;
    std::function<void(const Path& journal, const Path& base)> damage;
  };
  const Case cases[] = {
      {"corrupt middle line",
       [](const Path& journal, const Path&) {
         putBytes(journal, "{nonsense}\n" + readFileIfExists(journal).value_or(""));
       }},
      {"missing base", [](const Path&, const Path& base) { std::filesystem::remove(base); }},
      {"entry does not fit the base",
       [](const Path&, const Path& base) {
         putBytes(base, JournalBase(5, "much longer").encode());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(journalDir());
    leaveJournal();
    c.damage(journalFile(), baseFile());
    ScopedLogCapture logs;
    auto session = open();
    EXPECT_EQ(session->text(), "ab");
    EXPECT_EQ(session->revision(), 0);
    EXPECT_EQ(store_->notes["note"].text, "ab");
    EXPECT_TRUE(std::filesystem::exists(journalDir() / "note.jsonl.unreplayed"));
    EXPECT_EQ(journalBytes(), "");
    EXPECT_EQ(logs.count(LogLevel::error, "journal recovery failed; journal moved aside"), 1u);
  }
}

TEST_F(ReplayTest, ALockedNotesJournalReplaysOnlyWithItsKey) {
  store_->put("note", "ab", 5).isLocked = true;
  auto key = SymmetricKey::random();
  auto openLocked = [&](const SymmetricKey& k) {
    auto options = sessionOptions("note", store_, journalDir(), clock_, main_);
    options.noteKey = k;
    return NoteSession::open(std::move(options));
  };
  {
    auto session = openLocked(key);
    ASSERT_EQ(session->apply("t1", 0, insertAt(2, "c", 2)).kind, ApplyResult::Kind::acked);
  }
  std::string sealed = journalBytes();
  EXPECT_EQ(sealed.find("\"c\""), std::string::npos);

  EXPECT_THROW(openLocked(SymmetricKey::random()), JournalProtectionError);
  EXPECT_EQ(journalBytes(), sealed);
  EXPECT_EQ(store_->notes["note"].text, "ab");

  auto session = openLocked(key);
  EXPECT_EQ(session->text(), "abc");
  EXPECT_EQ(store_->notes["note"].text, "abc");
  EXPECT_EQ(journalBytes(), "");
}

}  // namespace
}  // namespace kivo::test
