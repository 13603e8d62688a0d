// A lock or a lock removal killed at any write of the database or its log, and at every step
// after its commit; then the library opened by another process, as a launch opens it. While
// the note stays locked, no file of the library holds a word of its text once the database is
// open, and none of its attachment or journal either once the launch has cleaned up: each
// library file is read by this process, neither the killed one nor the one holding it open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attachments/attachment_files.h"
#include "attachments/attachment_store.h"
#include "crypto/crypto_envelope.h"
#include "db/note_privacy.h"
#include "db/statement.h"
#include "foundation/app_paths.h"
#include "privacy/locked_note_access.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"
#include "vault/killing_vfs.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNote = "0190a1b2-c3d4-7e5f-8a9b-00000000c0de";
constexpr const char* kPassword = "correct horse";
// In the note's text, its attachment and the base an editor left in the journal.
constexpr std::string_view kWord = "quokkamarble";

struct Opened {
  explicit Opened(const AppPaths& paths)
      : store(AppDatabase(paths.databaseURL()), nullptr, paths) {}
  NoteStore store;
};

bool isLocked(NoteStore& store) {
  return store.db().read([](Connection& c) {
    return c.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", kNote).value_or(false);
  });
}

// Stops at the named step of the lock change after its commit.
std::string killAtStep;
void killAtNamedStep(const char* step, const std::string&) {
  if (step == killAtStep) ::raise(SIGKILL);
}

// Locks ("lock") or unlocks ("unlock") kNote in the library at args[0], killed at write
// args[2] of the database or its log (0: never) or at the step args[3] after the commit;
// reports how many writes the change made.
KIVO_CHILD_ROUTINE(changeLockUntilKilled) {
  test::killingVfs::countsDatabaseWrites = true;
  test::killingVfs::killAtWrite = std::stol(args.at(2));
  killAtStep = args.at(3);
  test::killingVfs::install();
  NotePrivacy::setStepHook(&killAtNamedStep);
  AppPaths paths{args.at(0)};
  Opened opened(paths);
  auto access = NotePrivacy(opened.store).unlock(kPassword);
  test::killingVfs::writes = 0;
  if (args.at(1) == "lock") {
    access->lockNote(kNote);
  } else {
    access->removeLock(kNote);
  }
  const long writes = test::killingVfs::writes;
  return ::write(reportFd, &writes, sizeof writes) == sizeof writes ? 0 : 2;
}

// Opens the library at args[0] and reports whether the note is locked; at the parent's word,
// runs the launch's clean-up of attachments and privacy transitions and reports again; holds
// the library open until the parent releases it.
KIVO_CHILD_ROUTINE(openAsALaunch) {
  AppPaths paths{args.at(0)};
  Opened opened(paths);
  char locked = isLocked(opened.store) ? 1 : 0;
  if (::write(reportFd, &locked, 1) != 1 || !test::waitForParent()) return 2;
  AttachmentFiles(paths, opened.store.db()).recoverStaging();
  NotePrivacy(opened.store).finishPendingTransitions();
  locked = isLocked(opened.store) ? 1 : 0;
  if (::write(reportFd, &locked, 1) != 1) return 2;
  test::waitForParentToRelease();
  return 0;
}

class PrivacyKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plain note, its attachment and its journal's base, then the same locked.
    plain_.createDirectories();
    auto [envelope, key] = CryptoEnvelope::create(kPassword, CryptoEnvelope::minimumIterations);
    std::string text = "Unlock under fire\n";
    for (int line = 0; line < 400; ++line)
      text += std::string(kWord) + " line " + std::to_string(line) + " of the secret plan\n";
    {
      Opened opened(plain_);
      const std::string json = envelope.encode();
      opened.store.db().write([&](Connection& c) {
        c.execute("INSERT INTO crypto_envelope(id, envelope) VALUES(1, ?)",
                  Bytes(json.begin(), json.end()));
        NoteRows::insertNote(c, kNote, text, Timestamp(std::chrono::seconds(1'765'000'000)));
      });
      AttachmentStore(plain_, opened.store.db())
          .addData("the " + std::string(kWord) + " map", "plan.txt", kNote);
    }
    test::putBytes(plain_.journalURL() / (std::string(kNote) + ".base"), text);
    fs::copy(plain_.root, locked_.root, fs::copy_options::recursive);
    {
      Opened opened(locked_);
      LockedNoteAccess(opened.store, key, envelope).lockNote(kNote);
    }
    ASSERT_EQ(filesHoldingTheWord(locked_, true), std::vector<std::string>{});
  }

  // Library files that hold the word: the database's files only, or all of them.
  static std::vector<std::string> filesHoldingTheWord(const AppPaths& library, bool everyFile) {
    std::vector<std::string> found;
    const std::string database = library.databaseURL().filename().string();
    for (const auto& entry : fs::recursive_directory_iterator(library.root)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().lexically_relative(library.root).string();
      if (!everyFile && !name.starts_with(database)) continue;
      if (test::bytesOf(entry.path()).find(kWord) != std::string::npos) found.push_back(name);
    }
    return found;
  }

  // Runs the change from the library `from` in a fresh copy, killed as `killAt` and `step`
  // say; returns the child's wait status and, when it ran to its end, its writes.
  int runKilled(const AppPaths& from, const std::string& change, long killAt,
                const std::string& step, long* writes = nullptr) {
    fs::remove_all(work_.root);
    fs::copy(from.root, work_.root, fs::copy_options::recursive);
    auto child = test::ChildProcess::start(
        "changeLockUntilKilled", {work_.root.string(), change, std::to_string(killAt), step});
    if (writes != nullptr && !child.read(writes, sizeof *writes)) *writes = -1;
    return child.wait();
  }

  // Opens the killed library in another process and reads its files while it is held open.
  void expectNothingOfALockedNoteAfterTheNextLaunch() {
    auto launch = test::ChildProcess::start("openAsALaunch", {work_.root.string()});
    char locked = 0;
    ASSERT_TRUE(launch.read(&locked, 1));
    if (locked != 0) {
      EXPECT_EQ(filesHoldingTheWord(work_, false), std::vector<std::string>{});
    }
    ASSERT_TRUE(launch.tell('g'));
    ASSERT_TRUE(launch.read(&locked, 1));
    if (locked != 0) {
      EXPECT_EQ(filesHoldingTheWord(work_, true), std::vector<std::string>{});
    }
    launch.closeControl();
    const int status = launch.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  bool logHoldsTheWord() const {
    const fs::path wal = work_.databaseURL().string() + "-wal";
    return fs::exists(wal) && test::bytesOf(wal).find(kWord) != std::string::npos;
  }

  test::TempDir temp_;
  AppPaths plain_{temp_.path() / "Plain"};
  AppPaths locked_{temp_.path() / "Locked"};
  AppPaths work_{temp_.path() / "Work"};
};

TEST_F(PrivacyKillTest, NoPlainTextOfANoteThatStaysLockedSurvivesTheNextOpen) {
  struct Change {
    const char* name;
    const AppPaths* from;
  };
  for (const Change& change : {Change{"unlock", &locked_}, Change{"lock", &plain_}}) {
    SCOPED_TRACE(change.name);
    long total = 0;
    const int status = runKilled(*change.from, change.name, 0, "", &total);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(total, 8);

    // Points spread over the whole change, and every one of the last writes, where the
    // commit's frames and the finish's checkpoint are.
    std::vector<long> points;
    for (long at = 1; at < total - 24; at += std::max(1L, total / 24)) points.push_back(at);
    for (long at = std::max(1L, total - 24); at <= total; ++at) points.push_back(at);
    bool logHeldTheText = false;
    std::size_t kills = 0;
    for (long at : points) {
      SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(total));
      const int killed = runKilled(*change.from, change.name, at, "");
      // A change writes a page more or fewer as its pages fall: one that ends before its kill
      // point has changed the lock whole, which the launch checks the same way.
      ASSERT_TRUE(WIFSIGNALED(killed) || (WIFEXITED(killed) && WEXITSTATUS(killed) == 0));
      if (WIFSIGNALED(killed)) ++kills;
      if (logHoldsTheWord()) logHeldTheText = true;
      expectNothingOfALockedNoteAfterTheNextLaunch();
      if (HasFailure()) return;
    }
    EXPECT_GE(kills + 2, points.size());
    // Some kill of the removal left plain frames behind: the open had something to remove.
    if (change.from == &locked_) {
      EXPECT_TRUE(logHeldTheText);
    }

    for (const char* step : {"afterCommit", "afterInstall", "beforeDelete"}) {
      SCOPED_TRACE(std::string("killed at step ") + step);
      const int killed = runKilled(*change.from, change.name, 0, step);
      ASSERT_TRUE(WIFSIGNALED(killed)) << killed;
      expectNothingOfALockedNoteAfterTheNextLaunch();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kivo
