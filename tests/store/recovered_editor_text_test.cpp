#include <gtest/gtest.h>

#include "foundation/file_operation_error.h"
#include "test_support/store_fixture.h"

using namespace kivo;

namespace {

using Kind = FileOperationError::Kind;

class RecoveredTextTest : public test::StoreTest {
 protected:
  std::int64_t noteCount() { return *scalar<std::int64_t>("SELECT count(*) FROM note"); }

  template <class F>
  std::optional<Kind> failure(F&& call) {
    try {
      call();
    } catch (const FileOperationError& e) {
      return e.kind();
    }
    return std::nullopt;
  }

  JournalRecoveryContext context(const std::string& journalHash) {
    return {"journal.recovery.generation.n", journalHash, "base", std::nullopt};
  }
  std::optional<std::string> recordedState() {
    return scalar<std::string>(
        "SELECT value FROM setting WHERE key = 'journal.recovery.generation.n'");
  }
};

TEST_F(RecoveredTextTest, TheSameRecoveryFindsItsNoteAndNeverTouchesTheSource) {
  auto source = insert("n", "stored text");
  auto first = store_.saveRecoveredText("n", "recovered\r\ntext", 1, at(10));
  EXPECT_TRUE(first.created);
  EXPECT_NE(first.note.id, "n");
  EXPECT_EQ(first.note.text, "recovered\ntext");
  EXPECT_EQ(first.note.createdAt, at(10));
  EXPECT_TRUE(posted());

  auto again = store_.saveRecoveredText("n", "recovered\ntext", 1, at(20));
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.note, first.note);
  EXPECT_EQ(noteCount(), 2);

  // Resting on another revision is another recovery.
  auto other = store_.saveRecoveredText("n", "recovered\ntext", 2, at(30));
  EXPECT_TRUE(other.created);
  EXPECT_NE(other.note.id, first.note.id);
  EXPECT_EQ(noteCount(), 3);

  EXPECT_EQ(*store_.note("n"), source);
}

TEST_F(RecoveredTextTest, WithoutAContextATakenIdFailsAndCreatesNothing) {
  insert("n", "stored text");
  auto recovered = store_.saveRecoveredText("n", "recovered", 1, at(10)).note;
  const char* changes[] = {
      "UPDATE note SET text = 'edited since' WHERE id = ?",
      "UPDATE note SET location = 'trash' WHERE id = ?",
      "UPDATE note SET isLocked = 1 WHERE id = ?",
      "UPDATE note SET deletedAt = '2026-01-01 00:00:00.000' WHERE id = ?",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    exec("DELETE FROM note WHERE id = ?", recovered.id);
    recovered = insert(recovered.id, "recovered");
    exec(change, recovered.id);
    EXPECT_EQ(failure([&] { store_.saveRecoveredText("n", "recovered", 1, at(20)); }),
              Kind::fileWriteFileExists);
    EXPECT_EQ(noteCount(), 2);
  }
}

TEST_F(RecoveredTextTest, LockedOrUnrecreatableSourcesAreRefused) {
  insert("locked", "secret");
  exec("UPDATE note SET isLocked = 1 WHERE id = 'locked'");
  EXPECT_EQ(failure([&] { store_.saveRecoveredText("locked", "text", 1, at(0)); }),
            Kind::fileWriteNoPermission);

  // A note without a row may come back while the library has no notes password...
  EXPECT_TRUE(store_.canRecreateMissingNote());
  auto orphan = store_.saveRecoveredText("gone", "orphan text", 4, at(0));
  EXPECT_TRUE(orphan.created);
  EXPECT_EQ(orphan.note.text, "orphan text");

  // ...but not while a lock is in progress or a password exists, sync off or not.
  insert("p", "text");
  exec("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES ('p', 1, '[]')");
  EXPECT_FALSE(store_.canRecreateMissingNote());
  exec("DELETE FROM privacy_transition");
  exec("INSERT INTO crypto_envelope (id, envelope) VALUES (1, x'01')");
  EXPECT_FALSE(store_.canRecreateMissingNote());
  auto before = noteCount();
  EXPECT_EQ(failure([&] { store_.saveRecoveredText("gone2", "orphan text", 4, at(0)); }),
            Kind::fileWriteNoPermission);
  EXPECT_EQ(noteCount(), before);
}

TEST_F(RecoveredTextTest, JournalRecoveriesWalkTheGenerations) {
  insert("n", "stored text");
  // A locked note already holds the generation-0 id.
  auto taken = store_.saveRecoveredText("n", "from journal", 3, at(0)).note;
  exec("UPDATE note SET isLocked = 1 WHERE id = ?", taken.id);

  auto first = store_.saveRecoveredText("n", "from journal", 3, at(10), context("j1"));
  EXPECT_TRUE(first.created);
  EXPECT_NE(first.note.id, taken.id);
  auto state = nlohmann::json::parse(*recordedState());
  EXPECT_EQ(state["generation"], 1);
  EXPECT_EQ(state["recoveryID"], first.note.id);

  // Repeating the same journal finds its note, even after the user edited it.
  exec("UPDATE note SET text = 'edited' WHERE id = ?", first.note.id);
  auto repeated = store_.saveRecoveredText("n", "from journal", 3, at(20), context("j1"));
  EXPECT_FALSE(repeated.created);
  EXPECT_EQ(repeated.note.id, first.note.id);

  // A later journal of the same note gets a note of its own.
  auto next = store_.saveRecoveredText("n", "from journal", 3, at(30), context("j2"));
  EXPECT_TRUE(next.created);
  EXPECT_NE(next.note.id, first.note.id);
  EXPECT_EQ(nlohmann::json::parse(*recordedState())["generation"], 2);
  EXPECT_EQ(store_.note("n")->text, "stored text");
}

TEST_F(RecoveredTextTest, ANoteChangedBeforeTheReadBackFailsButStays) {
  insert("n", "stored text");
  // A guard that locks every note but the source as the write commits stands in for a writer
  // that got in between.
  auto racing = store_.withWriteGuard([](Connection& c, WriteStage stage) {
    if (stage == WriteStage::beforeCommit)
      c.execute("UPDATE note SET isLocked = 1 WHERE id != 'n'");
  });
  EXPECT_EQ(failure([&] { racing.saveRecoveredText("n", "recovered", 1, at(0)); }),
            Kind::fileWriteUnknown);
  EXPECT_EQ(noteCount(), 2);

  // A failed write leaves no note and no generation record.
  auto refusing = store_.withWriteGuard([](Connection&, WriteStage stage) {
    if (stage == WriteStage::beforeCommit) throw std::runtime_error("refused");
  });
  EXPECT_THROW(refusing.saveRecoveredText("n", "other", 1, at(0), context("j")),
               std::runtime_error);
  EXPECT_EQ(noteCount(), 2);
  EXPECT_EQ(recordedState(), std::nullopt);
}

}  // namespace
