// A lock removal killed at any write of its transaction's frames, then the launch's clean-up:
// while the note stays locked, no file of the library holds a word of its text, even where the
// killed commit had written plain pages to the write-ahead log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "privacy/locked_note_access.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"
#include "vault/killing_vfs.h"
#include "vault/vault_test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNote = "0190a1b2-c3d4-7e5f-8a9b-00000000c0de";
constexpr const char* kPassword = "correct horse";
constexpr std::string_view kWord = "quokkamarble";

// Removes the lock of kNote in the library at args[0], stopped by SIGKILL at write args[1] to
// the log (0: never); reports how many writes the removal made.
KIVO_CHILD_ROUTINE(removeLockUntilKilled) {
  test::killingVfs::killAtWrite = std::stol(args.at(1));
  test::killingVfs::install();
  AppPaths paths{args.at(0)};
  NoteStore store(AppDatabase(paths.databaseURL()), nullptr, paths);
  auto access = NotePrivacy(store).unlock(kPassword);
  test::killingVfs::writes = 0;
  access->removeLock(kNote);
  const long writes = test::killingVfs::writes;
  if (::write(reportFd, &writes, sizeof writes) != sizeof writes) return 2;
  return 0;
}

// The parent opens the library only between children, as each launch of the application would:
// a connection held open across a child's run would see another log than a new process.
class UnlockKillTest : public test::VaultTest {
 protected:
  struct Launch {
    explicit Launch(const AppPaths& paths)
        : store(AppDatabase(paths.databaseURL()), nullptr, paths), settings(store.db()) {}
    NoteStore store;
    Settings settings;
  };

  // Opens the library, runs the launch's privacy clean-up of the note vault, then `body`.
  void launch(const std::function<void(NoteStore&, NoteVault&)>& body) {
    Launch opened(library_);
    NoteVault vault(
        opened.store, opened.settings, cache_, kAccount, clock_, [] {}, main_, worker_, &source_);
    vault.launchCleanup();
    EXPECT_EQ(vault.cleanupState(), NoteVault::CleanupState{});
    body(opened.store, vault);
  }
  static bool isLocked(NoteStore& store) {
    return store.db().read([](Connection& c) {
      return c.selectOne<bool>("SELECT isLocked FROM note WHERE id = ?", kNote).value_or(false);
    });
  }
  static void lockAgain(NoteStore& store, const SymmetricKey& key, const CryptoEnvelope& envelope) {
    LockedNoteAccess(store, key, envelope).lockNote(kNote);
    NotePrivacy(store).finishPendingTransitions();
  }
  // Library files that hold the word, database and log included.
  std::vector<std::string> filesHoldingTheWord() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(library_.root)) {
      if (!entry.is_regular_file()) continue;
      if (test::bytesOf(entry.path()).find(kWord) != std::string::npos)
        found.push_back(entry.path().lexically_relative(library_.root).string());
    }
    return found;
  }
  bool walHoldsTheWord() const {
    const fs::path wal = library_.databaseURL().string() + "-wal";
    return fs::exists(wal) && test::bytesOf(wal).find(kWord) != std::string::npos;
  }

  AppPaths library_{temp_.path() / "Killed" / "Library"};
};

TEST_F(UnlockKillTest, NoPlainTextOfANoteThatStaysLockedSurvivesTheNextLaunch) {
  library_.createDirectories();
  auto [envelope, key] = CryptoEnvelope::create(kPassword, CryptoEnvelope::minimumIterations);
  std::string text = "Unlock under fire\n";
  for (int line = 0; line < 400; ++line)
    text += std::string(kWord) + " line " + std::to_string(line) + " of the secret plan\n";
  {
    Launch opened(library_);
    const std::string json = envelope.encode();
    test::exec(opened.store.db(), "INSERT INTO crypto_envelope(id, envelope) VALUES(1, ?)",
               Bytes(json.begin(), json.end()));
    opened.store.db().write([&](Connection& c) {
      NoteRows::insertNote(c, kNote, text, Timestamp(std::chrono::seconds(1'765'000'000)));
    });
    lockAgain(opened.store, key, envelope);
  }
  ASSERT_EQ(filesHoldingTheWord(), std::vector<std::string>{});

  long total = 0;
  {
    auto child = test::ChildProcess::start("removeLockUntilKilled", {library_.root.string(), "0"});
    ASSERT_TRUE(child.read(&total, sizeof total));
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(total, 8);
  }
  launch([&](NoteStore& store, NoteVault&) {
    ASSERT_FALSE(isLocked(store));
    lockAgain(store, key, envelope);
  });

  std::vector<long> points;
  for (long at = 1; at < total; at += std::max(1L, total / 16)) points.push_back(at);
  points.push_back(total - 1);
  bool logHeldTheText = false;
  std::size_t kills = 0;
  for (long at : points) {
    SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(total));
    auto child = test::ChildProcess::start("removeLockUntilKilled",
                                           {library_.root.string(), std::to_string(at)});
    const int status = child.wait();
    // A removal writes a few pages more or fewer to the log as its pages fall: one that ends
    // before its kill point has removed the lock whole, which the launch below checks too.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    if (killed) ++kills;
    if (walHoldsTheWord()) logHeldTheText = true;

    launch([&](NoteStore& store, NoteVault&) {
      if (isLocked(store)) {
        EXPECT_EQ(filesHoldingTheWord(), std::vector<std::string>{});
      } else {
        lockAgain(store, key, envelope);  // killed after its commit: locked again for the next
      }
    });
  }
  EXPECT_GE(kills + 2, points.size());
  // Some kill left plain frames behind: the clean-up had something to remove.
  EXPECT_TRUE(logHeldTheText);
}

}  // namespace
}  // namespace kivo
