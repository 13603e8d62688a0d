#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store/note_store.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

struct GuardFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using WriteTest = StoreTest;

TEST_F(WriteTest, PostsAfterEverySuccessfulWriteAndNeverAfterAFailedOne) {
  // The channel file is made by the first post, so its absence proves nothing was posted.
  EXPECT_THROW(store_.write([](Connection&) -> int { throw GuardFailure("body"); }), GuardFailure);
  auto guarded = store_.withWriteGuard([](Connection&, WriteStage stage) {
    if (stage == WriteStage::beforeCommit) throw GuardFailure("guard");
  });
  EXPECT_THROW(guarded.write([](Connection&) {}), GuardFailure);
  EXPECT_FALSE(posted());

  // A write that changes no row still tells the other processes.
  store_.write([](Connection&) {});
  EXPECT_TRUE(posted());
}

TEST_F(WriteTest, GuardsRunInOrderAtBothStagesAndVetoWithTheirError) {
  std::vector<std::string> calls;
  auto guard = [&calls](std::string name, std::optional<WriteStage> failAt = std::nullopt) {
    return [&calls, name, failAt](Connection&, WriteStage stage) {
      calls.push_back(name + (stage == WriteStage::begin ? ":begin" : ":beforeCommit"));
      if (failAt == stage) throw GuardFailure(name);
    };
  };
  auto body = [&calls](Connection&) {
    calls.push_back("body");
    return 7;
  };

  auto twice = store_.withWriteGuard(guard("a")).withWriteGuard(guard("b"));
  EXPECT_EQ(twice.write(body), 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"a:begin", "b:begin", "body", "a:beforeCommit",
                                             "b:beforeCommit"}));

  // The first guard's refusal at begin: neither the second guard nor the body runs.
  calls.clear();
  auto refusing = store_.withWriteGuard(guard("a", WriteStage::begin)).withWriteGuard(guard("b"));
  EXPECT_THROW(refusing.write(body), GuardFailure);
  EXPECT_EQ(calls, std::vector<std::string>{"a:begin"});

  // Deriving left the original store without a guard.
  calls.clear();
  store_.write(body);
  EXPECT_EQ(calls, std::vector<std::string>{"body"});
}

TEST_F(WriteTest, FailureBeforeCommitRollsBackTheBody) {
  insert("n", "old");
  auto guarded = store_.withWriteGuard([](Connection&, WriteStage stage) {
    if (stage == WriteStage::beforeCommit) throw GuardFailure("veto");
  });
  EXPECT_THROW(guarded.commitText("n", "new", 1, at(5), false), GuardFailure);
  EXPECT_THROW(store_.write([](Connection& c) {
    c.execute("UPDATE note SET text = 'body' WHERE id = 'n'");
    throw StoreError::noteLocked("n");
  }),
               StoreError);
  auto note = store_.note("n");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, "old");
  EXPECT_EQ(note->revision, 1);
}

// The observer process for the change notifications in the folder args[0]: one byte per
// notification; ends when the parent releases it.
KIVO_CHILD_ROUTINE(observeChanges) {
  ChangeNotifier observer("db-changed", args.at(0));
  auto token = observer.observe([reportFd] {
    char byte = 'n';
    [[maybe_unused]] auto written = ::write(reportFd, &byte, 1);
  });
  char byte = 'r';
  [[maybe_unused]] auto written = ::write(reportFd, &byte, 1);
  waitForParentToRelease();
  token.cancel();
  return 0;
}

TEST_F(WriteTest, AnotherProcessHearsEachSuccessfulWrite) {
  auto child = ChildProcess::start("observeChanges", {notifyFolder_.string()});
  auto next = [&] {
    char byte = 0;
    return child.read(&byte, 1) ? byte : '\0';
  };
  ASSERT_EQ(next(), 'r');

  Note created = store_.createNote("a", at(0));
  EXPECT_EQ(next(), 'n');
  EXPECT_EQ(test::errorOf<StoreError>([&] { store_.commitText(created.id, "b", 7, at(1), false); }),
            StoreError::revisionConflict(1));
  store_.commitText(created.id, "b", 1, at(1), false);
  EXPECT_EQ(next(), 'n');

  child.closeControl();
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(WriteTest, ReadsReturnEveryRowAndNothingForMissingOnes) {
  insert("plain", "a", at(3));
  insert("trashed", "b", at(1));
  insert("archived", "c", at(2));
  insert("deleted", "d", at(4));
  store_.trash({"trashed", "deleted"}, at(10));
  store_.archive({"archived"}, at(10));
  exec("UPDATE note SET deletedAt = modifiedAt WHERE id = 'deleted'");

  for (const char* id : {"plain", "trashed", "archived", "deleted"}) {
    EXPECT_TRUE(store_.note(id)) << id;
  }
  EXPECT_FALSE(store_.note("missing"));
  EXPECT_EQ(store_.revision("trashed"), 2);
  EXPECT_EQ(store_.revision("missing"), std::nullopt);

  std::vector<std::string> trash;
  for (const auto& note : store_.notesInLocation(NoteLocation::trash)) trash.push_back(note.id);
  EXPECT_EQ(trash, (std::vector<std::string>{"deleted", "trashed"}));
}

TEST_F(WriteTest, ObservationDeliversTheLocationAtOnce) {
  insert("a", "a");
  store_.trash({"a"}, at(1));
  ManualMainExecutor main;
  std::vector<std::vector<Note>> seen;
  auto token = store_.observeNotesInLocation(
      NoteLocation::trash, main, [&](const std::vector<Note>& notes) { seen.push_back(notes); });
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[0][0].id, "a");
}

}  // namespace
}  // namespace kivo::test
