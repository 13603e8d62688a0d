// A lock removal killed at any write of its transaction's frames, then the launch's clean-up:
// while the note stays locked, no file of the library holds a word of its text, even where the
// killed commit had written plain pages to the write-ahead log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "privacy/locked_note_access.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"
#include "vault/vault_test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNote = "0190a1b2-c3d4-7e5f-8a9b-00000000c0de";
constexpr const char* kPassword = "correct horse";
constexpr std::string_view kWord = "quokkamarble";

// ---- a file layer for the child: the default one, that can stop the process at the n-th
// write to a write-ahead log

sqlite3_vfs* realVfs = nullptr;
long walWrites = -1;  // -1 while not counting
long killAtWrite = 0;

struct ShimFile {
  sqlite3_file base;
  bool isWal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real(); }

int shimClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (reinterpret_cast<ShimFile*>(f)->isWal && walWrites >= 0 && ++walWrites == killAtWrite)
    ::raise(SIGKILL);
  return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 s) {
  return realOf(f)->pMethods->xTruncate(realOf(f), s);
}
int shimSync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return realOf(f)->pMethods->xFileSize(realOf(f), s);
}
int shimLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
int shimUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
int shimCheckReservedLock(sqlite3_file* f, int* r) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r);
}
int shimFileControl(sqlite3_file* f, int op, void* a) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, a);
}
int shimSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int shimDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int shimShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return realOf(f)->pMethods->xShmMap(realOf(f), i, s, e, p);
}
int shimShmLock(sqlite3_file* f, int o, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), o, n, flags);
}
void shimShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int shimShmUnmap(sqlite3_file* f, int d) { return realOf(f)->pMethods->xShmUnmap(realOf(f), d); }
int shimFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return realOf(f)->pMethods->xFetch(realOf(f), o, n, p);
}
int shimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
}

const sqlite3_io_methods kShimMethods = {3,
                                         shimClose,
                                         shimRead,
                                         shimWrite,
                                         shimTruncate,
                                         shimSync,
                                         shimFileSize,
                                         shimLock,
                                         shimUnlock,
                                         shimCheckReservedLock,
                                         shimFileControl,
                                         shimSectorSize,
                                         shimDeviceCharacteristics,
                                         shimShmMap,
                                         shimShmLock,
                                         shimShmBarrier,
                                         shimShmUnmap,
                                         shimFetch,
                                         shimUnfetch};

int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->isWal = (flags & SQLITE_OPEN_WAL) != 0;
  shim->real()->pMethods = nullptr;
  const int rc = realVfs->xOpen(realVfs, name, shim->real(), flags, outFlags);
  shim->base.pMethods = shim->real()->pMethods != nullptr ? &kShimMethods : nullptr;
  return rc;
}

void installKillingVfs() {
  static sqlite3_vfs shim;
  realVfs = sqlite3_vfs_find(nullptr);
  shim = *realVfs;
  shim.zName = "kill-at-wal-write";
  shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs->szOsFile;
  shim.xOpen = shimOpen;
  sqlite3_vfs_register(&shim, /*makeDflt=*/1);
}

// Removes the lock of kNote in the library at args[0], stopped by SIGKILL at write args[1] to
// the log (0: never); reports how many writes the removal made.
KIVO_CHILD_ROUTINE(removeLockUntilKilled) {
  killAtWrite = std::stol(args.at(1));
  installKillingVfs();
  AppPaths paths{args.at(0)};
  NoteStore store(AppDatabase(paths.databaseURL()), nullptr, paths);
  auto access = NotePrivacy(store).unlock(kPassword);
  walWrites = 0;
  access->removeLock(kNote);
  const long writes = walWrites;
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
