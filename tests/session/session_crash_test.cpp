#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "session/note_session.h"
#include "session/note_store_session_store.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "test_support/child_process.h"
#include "test_support/session_test_support.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoteId = "0190a2b4-0000-7000-8000-000000000001";

// The text after `count` edits of the child's stream: one letter appended per edit.
std::string textAfter(std::int64_t count) {
  std::string text = "start\n";
  for (std::int64_t i = 0; i < count; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// A library on disk whose store and sessions live as long as this object.
struct Library {
  explicit Library(const std::filesystem::path& root)
      : paths{root},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        store(db, std::make_shared<ChangeNotifier>("crash-test", root / "notify"), paths) {}

  std::shared_ptr<NoteSession> open(ManualClock& clock, ManualMainExecutor& main) {
    return NoteSession::open(sessionOptions(kNoteId, std::make_shared<NoteStoreSessionStore>(store),
                                            paths.journalURL(), clock, main));
  }

  AppPaths paths;
  AppDatabase db;
  NoteStore store;
};

// The child: edits until killed, reporting each acknowledged edit's number, and lets
// the debounced commit run every `commitEvery` edits. With `stopAfter`, it stops editing after
// that many and waits to be killed.
KIVO_CHILD_ROUTINE(editUntilKilled) {
  const std::filesystem::path root = args.at(0);
  const int commitEvery = std::stoi(args.at(1));
  const std::int64_t stopAfter = std::stoll(args.at(2));
  Library library(root);
  ManualClock clock;
  ManualMainExecutor main;
  auto session = library.open(clock, main);
  // The stream goes on from whatever an earlier run left in the note.
  auto first = static_cast<std::int64_t>(session->text().size() - textAfter(0).size());
  for (std::int64_t i = first; i < stopAfter; ++i) {
    auto length = static_cast<std::int64_t>(session->text().size());
    ChangeSet changes;
    changes.sections = {ChangeSet::Retain{length},
                        ChangeSet::Replace{0, std::string(1, textAfter(i + 1).back())}};
    auto result = session->apply("tx-" + std::to_string(i), session->revision(), changes);
    if (result.kind != ApplyResult::Kind::acked) return 3;
    std::int64_t acked = i + 1;
    if (::write(reportFd, &acked, sizeof acked) != sizeof acked) return 4;
    if (commitEvery > 0 && acked % commitEvery == 0) {
      clock.advance(400ms);
      main.runUntilIdle();
    }
  }
  for (;;) ::pause();
}

// Starts the child, kills it once it acknowledged `killAfter` edits, and returns the number of
// the last edit it acknowledged before it died.
std::int64_t runAndKill(const std::filesystem::path& root, std::int64_t killAfter, int commitEvery,
                        std::int64_t stopAfter) {
  auto child = ChildProcess::start(
      "editUntilKilled",
      {root.string(), std::to_string(commitEvery), std::to_string(stopAfter)});
  std::int64_t lastAcked = 0;
  std::int64_t value = 0;
  while (lastAcked < killAfter && child.read(&value, sizeof value)) lastAcked = value;
  child.kill();
  const int status = child.wait();
  // Whatever the child reported before it died was acknowledged too.
  while (child.read(&value, sizeof value)) lastAcked = value;
  EXPECT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  return lastAcked;
}

class SessionCrashTest : public ::testing::Test {
 protected:
  void createNote() {
    Library library(temp_.path());
    library.db.write(
        [](Connection& c) { NoteRows::insertNote(c, std::string(kNoteId), textAfter(0), {}); });
  }
  std::int64_t storeRevision() {
    Library library(temp_.path());
    return library.store.note(kNoteId)->revision;
  }

  TempDir temp_;
};

TEST_F(SessionCrashTest, EditsAcknowledgedBeforeTheCrashAreCommittedAtReopening) {
  createNote();
  std::int64_t revisionBefore = storeRevision();
  ASSERT_EQ(runAndKill(temp_.path(), 3, /*commitEvery=*/0, /*stopAfter=*/3), 3);

  Library library(temp_.path());
  ManualClock clock;
  ManualMainExecutor main;
  auto session = library.open(clock, main);
  auto note = library.store.note(kNoteId);
  EXPECT_EQ(note->text, textAfter(3));
  EXPECT_EQ(note->revision, revisionBefore + 1);
  EXPECT_EQ(session->text(), textAfter(3));
  EXPECT_EQ(
      std::filesystem::file_size(library.paths.journalURL() / (std::string(kNoteId) + ".jsonl")),
      0u);
  EXPECT_FALSE(
      std::filesystem::exists(library.paths.journalURL() / (std::string(kNoteId) + ".base")));
}

TEST_F(SessionCrashTest, NoAcknowledgedEditIsLostWhereverTheProcessDies) {
  createNote();
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::int64_t> killPoint(1, 40);
  std::int64_t acknowledged = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round continues the stream where the last one was recovered.
    std::int64_t killAfter = acknowledged + killPoint(random);
    std::int64_t lastAcked = runAndKill(temp_.path(), killAfter, /*commitEvery=*/5,
                                        /*stopAfter=*/1'000'000);
    ASSERT_GE(lastAcked, killAfter);

    Library library(temp_.path());
    ManualClock clock;
    ManualMainExecutor main;
    auto session = library.open(clock, main);
    std::string stored = library.store.note(kNoteId)->text;
    // The edit being journaled when the process died may have made it as well.
    bool keptAll = stored == textAfter(lastAcked) || stored == textAfter(lastAcked + 1);
    ASSERT_TRUE(keptAll) << "acknowledged " << lastAcked << ", stored "
                         << stored.size() - textAfter(0).size();
    EXPECT_EQ(session->text(), stored);
    EXPECT_EQ(
        std::filesystem::file_size(library.paths.journalURL() / (std::string(kNoteId) + ".jsonl")),
        0u);
    acknowledged = static_cast<std::int64_t>(stored.size() - textAfter(0).size());
    session->close();
  }
}

}  // namespace
}  // namespace kivo::test
