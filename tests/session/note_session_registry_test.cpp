/*
 * Exercises the registry that finds live sessions by journal directory and closes them under a
 * fence. A fence records the state of the covered sessions; invalidateIfCurrent() closes them if
 * that state still holds and throws otherwise, closing none. Callers therefore take the fence
 * first, do their checks, and then hand the same directory, ids and fence back.
 */
#include "session/note_session_registry.h"

#include <gtest/gtest.h>

#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

using Ids = std::set<std::string>;

class RegistryTest : public SessionTest {
 protected:
  RegistryTest() {
    store_->put("a", "a");
    store_->put("b", "b");
    store_->put("locked", "l").isLocked = true;
  }
};

TEST_F(RegistryTest, DirectoriesAreComparedInCanonicalForm) {
  auto a = open("a");
  std::filesystem::create_symlink(journalDir(), temp_.path() / "link");
  std::filesystem::create_directories(temp_.path() / "other");
  // These reach the journal directory through a parent step, a symlink, and a dot with a trailing
  // slash. Both the link and the directory "other" must exist for the paths to resolve.
  const std::filesystem::path spellings[] = {
      journalDir(), temp_.path() / "other" / ".." / "Journal", temp_.path() / "link",
      temp_.path() / "." / "Journal" / ""};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(NoteSessionRegistry::liveNoteIDs(spelling), Ids{"a"});
    EXPECT_EQ(NoteSessionRegistry::fence(spelling, {"a"}),
              NoteSessionRegistry::fence(journalDir(), {"a"}));
  }
  EXPECT_TRUE(NoteSessionRegistry::liveNoteIDs(temp_.path() / "other").empty());
}

// Each case changes only session a, yet the fence covers b too: one moved session must make the
// whole call fail and leave b open.
TEST_F(RegistryTest, AFenceGoesStaleWhenACoveredSessionMoves) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<NoteSession>&)> change;
  };
  const Case cases[] = {
      {"typed", [](auto& s) { s->apply("t", 0, appending(*s, "x")); }},
      {"committed",
       [&](auto& s) {
         s->apply("t", 0, appending(*s, "x"));
         // The typed edit alone already outdates the outer fence. A second fence, taken between
         // the edit and the flush, proves that the commit by itself changes the stamp.
         auto fence = NoteSessionRegistry::fence(journalDir(), {"a"});
         s->flush();
         EXPECT_NE(fence, NoteSessionRegistry::fence(journalDir(), {"a"}));
       }},
      {"took a new library revision",
       [&](auto& s) {
         store_->writeOutside("a", "outside");
         s->libraryDidChange();
       }},
      {"released", [](auto& s) { s.reset(); }},
      {"closed", [](auto& s) { s->close(); }},
      {"replaced",
       [&](auto& s) {
         s.reset();
         // The new session has the same note id and a fresh revision, so a fence that compared
         // just those would wrongly pass.
         s = open("a");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case can leave an edit in the journal, which the next open would replay. Clearing the
    // directory and resetting the note gives every case the same start.
    std::filesystem::remove_all(journalDir());
    store_->put("a", "a");
    auto a = open("a");
    auto b = open("b");
    auto fence = NoteSessionRegistry::fence(journalDir(), {"a", "b"});
    c.change(a);
    auto error = errorOf<NoteSessionFenceError>([&] {
      NoteSessionRegistry::invalidateIfCurrent(journalDir(), {"a", "b"}, fence);
    });
    EXPECT_EQ(error->kind(), NoteSessionFenceError::Kind::stale);
    EXPECT_FALSE(b->isInvalidated());
    // The released case leaves a null here.
    if (a) a->close();
  }
}

TEST_F(RegistryTest, AFenceOverANoteWithoutSessionGoesStaleWhenOneOpens) {
  auto fence = NoteSessionRegistry::fence(journalDir(), {"a"});
  // No stamp is kept for an uncovered id, so the session opened afterwards differs from the fence
  // by its mere presence.
  EXPECT_TRUE(fence.stamps.empty());
  auto a = open("a");
  EXPECT_THROW(NoteSessionRegistry::invalidateIfCurrent(journalDir(), {"a"}, fence),
               NoteSessionFenceError);
  EXPECT_FALSE(a->isInvalidated());
}

TEST_F(RegistryTest, ACurrentFenceClosesExactlyTheCoveredSessions) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_EQ(a->apply("t", 0, appending(*a, "x")).kind, ApplyResult::Kind::acked);

  // An empty set of ids means no sessions, not all of them.
  auto none = NoteSessionRegistry::fence(journalDir(), {});
  NoteSessionRegistry::invalidateIfCurrent(journalDir(), {}, none);
  EXPECT_FALSE(a->isInvalidated());

  auto fence = NoteSessionRegistry::fence(journalDir(), {"a"});
  NoteSessionRegistry::invalidateIfCurrent(journalDir(), {"a"}, fence);
  EXPECT_TRUE(a->isInvalidated());
  EXPECT_FALSE(b->isInvalidated());
  EXPECT_THROW(a->flush(), NoteSessionError);
  // A closed session still answers with the revision it had reached, here 1 after one edit,
  // whereas flush() throws.
  EXPECT_EQ(a->apply("u", 1, appending(*a, "y")), ApplyResult::needsFullText(1));
  EXPECT_EQ(NoteSessionRegistry::liveNoteIDs(journalDir()), Ids{"b"});
  // The uncommitted edit stays in the journal for whoever deals with it next.
  EXPECT_NE(journalBytes("a"), "");
}

TEST_F(RegistryTest, OnlyLockedSessionsWithUnsavedTextAreReported) {
  auto a = open("a");
  a->apply("t", 0, appending(*a, "x"));
  auto options = sessionOptions("locked", store_, journalDir(), clock_, main_);
  // The note is marked locked in the store, so the session needs a key to open.
  options.noteKey = SymmetricKey::random();
  auto locked = NoteSession::open(std::move(options));
  EXPECT_TRUE(locked->originallyLocked());
  // Session a has unsaved text but is not locked, and the locked one has no edit yet, so neither
  // is reported.
  EXPECT_TRUE(NoteSessionRegistry::lockedNotesWithUnsavedText(journalDir()).empty());
  ASSERT_EQ(locked->apply("t", 0, appending(*locked, "x")).kind, ApplyResult::Kind::acked);
  EXPECT_EQ(NoteSessionRegistry::lockedNotesWithUnsavedText(journalDir()), Ids{"locked"});
  // Once committed, the text is no longer unsaved and the note drops out of the report.
  locked->flush();
  EXPECT_TRUE(NoteSessionRegistry::lockedNotesWithUnsavedText(journalDir()).empty());
}

}  // namespace
}  // namespace kivo::test
