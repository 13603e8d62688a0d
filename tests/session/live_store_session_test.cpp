/*
 * Runs note sessions against the real note store while a second writer changes the same rows.
 * Edits enter through the session, outside writes go straight to the store, and the session learns
 * of them when a test calls libraryDidChange(). Time is manual, so a debounced commit happens only
 * inside wait().
 */
#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "journal/three_way_merge.h"
#include "session/note_session.h"
#include "session/note_store_session_store.h"
#include "test_support/session_test_support.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

// Sessions over the real note store and database.
class LiveStoreSessionTest : public StoreTest {
 protected:
  std::shared_ptr<NoteSession> open(const std::string& id) {
    return NoteSession::open(sessionOptions(id, std::make_shared<NoteStoreSessionStore>(store_),
                                            paths_.journalURL(), clock_, main_));
  }
  // Replaces line `n` through the session.
  static void editLine(NoteSession& session, int n, const std::string& replacement) {
    // The edit is the difference between the session's text and the text with the line replaced,
    // so its base length must equal the current length for the session to take it.
    std::string after = withLine(session.text(), n, replacement);
    auto length = static_cast<std::int64_t>(session.text().size());
    ChangeSet changes = ThreeWayMerge::changeSet(session.text(), after);
    ASSERT_EQ(changes.baseLength(), length);
    // An acknowledged edit raises the revision, so an id built from it differs for each edit and
    // is not taken for a duplicate.
    ASSERT_EQ(
        session.apply("tx-" + std::to_string(session.revision()), session.revision(), changes).kind,
        ApplyResult::Kind::acked);
  }
  // Another writer of the library.
  void writeOutside(const std::string& id, int line, const std::string& replacement) {
    // The revision is read right before the commit, so this write follows whatever the store holds
    // now. The open session is not told.
    Note note = *store_.note(id);
    store_.commitText(id, withLine(note.text, line, replacement), note.revision, at(50), false);
  }

  void wait(std::chrono::milliseconds span) {
    // Advancing the clock makes timers due; the executor then has to run what they posted.
    clock_.advance(span);
    main_.runUntilIdle();
  }

  ManualClock clock_;
  ManualMainExecutor main_;
};

TEST_F(LiveStoreSessionTest, OutsideEditsMergeOrSplitOffACopyInTheLibrary) {
  insert("n1", tenLines());
  auto session = open("n1");
  editLine(*session, 1, "mine");
  writeOutside("n1", 5, "theirs");
  EXPECT_EQ(session->libraryDidChange(), ExternalChangeOutcome::merged());
  std::string merged = withLine(withLine(tenLines(), 1, "mine"), 5, "theirs");
  EXPECT_EQ(store_.note("n1")->text, merged);
  EXPECT_EQ(session->committedStoreRevision(), store_.note("n1")->revision);

  editLine(*session, 2, "mine again");
  writeOutside("n1", 2, "theirs again");
  // Read before libraryDidChange(), which replaces this text in the note with the session's.
  std::string libraryText = store_.note("n1")->text;
  auto outcome = session->libraryDidChange();
  ASSERT_EQ(outcome.kind, ExternalChangeOutcome::Kind::conflictCopy);
  auto copy = store_.note(outcome.noteId);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->text, libraryText);
  EXPECT_EQ(store_.note("n1")->text, withLine(merged, 2, "mine again"));
  // The session's own commit comes back through the notification as unchanged.
  EXPECT_EQ(session->libraryDidChange(), ExternalChangeOutcome::unchanged());
}

TEST_F(LiveStoreSessionTest, TheDebouncedCommitWritesTheRowWithTheClocksTime) {
  insert("n1", tenLines());
  auto before = *store_.note("n1");
  auto session = open("n1");
  clock_.setWallTime(at(3600));
  editLine(*session, 2, "typed");
  wait(400ms);
  auto after = *store_.note("n1");
  EXPECT_EQ(after.text, withLine(tenLines(), 2, "typed"));
  EXPECT_EQ(after.revision, before.revision + 1);
  // The row carries the time of the commit, 400 ms after the edit, not that of the edit.
  EXPECT_EQ(after.modifiedAt, at(3600) + 400ms);
}

}  // namespace
}  // namespace kivo::test
