// A library's first sync against the local sync service: its backup made once, stopped by
// closing, for libraries past a fixed entry count too; and the failures of automatic runs that
// need the person, said and logged with their cause.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/sync/sync_controller_fixture.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "db/database_error.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "store/note_rows.h"
#include "sync/sync_keyring.h"
#include "sync/sync_queue.h"
#include "syncengine/engine_fixture.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SyncFirstSyncTest : public SyncControllerTest {
 protected:
  // `count` notes of a few bytes each, in one transaction.
  void fill(int count) {
    if (!environment_) make();
    environment_->database().write([&](Connection& c) {
      for (int i = 0; i < count; ++i)
        NoteRows::insertNote(c, "n" + std::to_string(i), "n" + std::to_string(i), clock_.now(),
                             std::nullopt);
    });
  }
  // The backups and the hidden work folders in "Backups".
  std::vector<std::string> backups(bool hidden) {
    std::vector<std::string> out;
    if (!fs::exists(paths_.backupsURL())) return out;
    for (const auto& item : fs::directory_iterator(paths_.backupsURL())) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(".") == hidden) out.push_back(name);
    }
    return out;
  }
  void syncNow(SyncController& sync) {
    bool done = false;
    sync.syncNow([&] { done = true; });
    waitFor([&] { return done; });
  }
  int requestsOf(std::int64_t since, const test::SyncTestService::Device& device,
                 const std::string& path) {
    int n = 0;
    for (const auto& r : service().requestsSince(since, device)) n += r["path"] == path;
    return n;
  }
  // The next controller's first-sync backup waits until `seen` holds (a minute at most), then is
  // written as the live one is; whether it was seen.
  void holdTheBackupUntil(std::function<bool(AppEnvironment&)> seen) {
    adjustServices_ = [this, seen](SyncServices& s) {
      s.firstSyncBackup = [this, seen](AppEnvironment& environment, std::stop_token stop) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < end &&
               !(heldUntilSeen_ = seen(environment)))
          std::this_thread::sleep_for(5ms);
        return BackupPackage(LibraryBackup{environment.database(), environment.paths()})
            .createRolling(stop);
      };
    };
  }
  std::int64_t notesNamed(const std::string& title) {
    return test::scalar<std::int64_t>(environment_->database(),
                                      "SELECT COUNT(*) FROM note WHERE title=?", title)
        .value_or(0);
  }
  std::atomic<bool> heldUntilSeen_ = false;
};

// The first push does not wait for the first sync's backup: the service takes the library's
// notes while the backup is still being written, and the backup is kept.
TEST_F(SyncFirstSyncTest, TheFirstPushGoesWhileTheBackupIsWritten) {
  fill(20);
  std::int64_t before = 0;
  std::optional<test::SyncTestService::Device> device;
  holdTheBackupUntil(
      [&](AppEnvironment&) { return device && requestsOf(before, *device, "/v1/sync/push") > 0; });
  SyncController& sync = controller();
  device = readyAccount();
  before = service().lastRequest();
  syncNow(sync);
  EXPECT_TRUE(heldUntilSeen_) << "no push reached the service while the backup was written";
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
  EXPECT_EQ(backups(false).size(), 1u);
  EXPECT_EQ(defaults_.boolean(sync.nameSpace() + ".firstSyncBackupOwed"), std::nullopt);
}

// The backup reads and checks every note beside the push on a thread of its own, which yields
// the processor to the push's.
TEST_F(SyncFirstSyncTest, TheFirstSyncsBackupYieldsTheProcessorToThePush) {
  fill(20);
  const auto priority = [] {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return errno == 0 ? nice : -100;
  };
  const int own = priority();
  if (own >= 19) GTEST_SKIP() << "this process runs at the lowest priority already";
  std::atomic<int> backups = 0, backupPriority = own;
  adjustServices_ = [&](SyncServices& s) {
    s.firstSyncBackup = [&](AppEnvironment& environment, std::stop_token stop) {
      ++backups;
      backupPriority = priority();
      return BackupPackage(LibraryBackup{environment.database(), environment.paths()})
          .createRolling(stop);
    };
  };
  SyncController& sync = controller();
  readyAccount();
  syncNow(sync);
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
  ASSERT_EQ(backups, 1);
  EXPECT_GT(backupPriority, own);
}

// What another computer of the account already synced is applied here only once the backup of
// the library as it was is written: its write waits meanwhile.
TEST_F(SyncFirstSyncTest, APulledNoteWaitsForTheFirstSyncsBackup) {
  fill(20);
  holdTheBackupUntil([&](AppEnvironment& environment) {
    return notesNamed("From there") > 0 || environment.syncedWriteHold().waiting() > 0;
  });
  SyncController& sync = controller();
  readyAccount();
  const auto account = store_->account();
  ASSERT_TRUE(account);
  test::EngineAccount others(service(), account->keys.accountID, account->keys.vaultKey);
  test::EngineLibrary other(service(), others.join(temp_.path() / "other"));
  other.store.createNote("From there\n\nwritten on the other computer", clock_.now());
  other.engine->run();
  syncNow(sync);
  ASSERT_TRUE(heldUntilSeen_) << "the pass never reached the pulled note";
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
  EXPECT_EQ(notesNamed("From there"), 1);
  ASSERT_EQ(backups(false).size(), 1u);
  // The backup holds this library's notes alone.
  const BackupSummary held = BackupPackage(LibraryBackup{environment_->database(), paths_})
                                 .inspect(paths_.backupsURL() / backups(false)[0]);
  EXPECT_EQ(held.noteCount, 20);
}

// A first push larger than one run of the engine takes goes out within its pass: the runs
// follow one another at once instead of each waiting for the scheduler's next pass.
TEST_F(SyncFirstSyncTest, AFirstPushOfManyRunsEndsWithinItsPass) {
  constexpr int kNotes = 2 * SyncEngine::kMaxBatches * SyncEngine::kMaxBatchMutations + 500;
  fill(kNotes);
  SyncController& sync = controller();
  const auto device = readyAccount();
  const std::int64_t before = service().lastRequest();
  syncNow(sync);
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
  EXPECT_GT(requestsOf(before, device, "/v1/sync/push"), 2 * SyncEngine::kMaxBatches);
  EXPECT_EQ(
      test::scalar<std::int64_t>(environment_->database(), "SELECT COUNT(*) FROM sync_outbox"), 0);
}

// A backup that fails beside the first push is still owed: the next pass writes it, though the
// library syncs by then, before anything pulled is applied.
TEST_F(SyncFirstSyncTest, ABackupThatFailedBesideTheFirstPushIsWrittenByTheNextPass) {
  fill(3);
  int tries = 0;
  adjustServices_ = [&](SyncServices& s) {
    s.firstSyncBackup = [&](AppEnvironment& environment, std::stop_token stop) {
      if (++tries == 1) throw FileError("create", paths_.backupsURL() / "x", EACCES);
      return BackupPackage(LibraryBackup{environment.database(), environment.paths()})
          .createRolling(stop);
    };
  };
  SyncController& sync = controller();
  readyAccount();
  syncNow(sync);
  EXPECT_EQ(sync.status(), "Sync needs attention");
  EXPECT_EQ(backups(false), std::vector<std::string>{});
  syncNow(sync);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(backups(false).size(), 1u);
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
}

// Five ZIP entries a note: 25,000 notes are more than a fixed bound of 100,000 entries let a
// backup hold, and the first sync starts only after its backup.
TEST_F(SyncFirstSyncTest, ALibraryPastAHundredThousandBackupEntriesStartsItsFirstSync) {
  fill(25'000);
  SyncController& sync = controller();
  const auto device = readyAccount();
  const std::int64_t before = service().lastRequest();
  service().script(device, "/v1/sync/push", {{"status", 503}}, 1000);
  syncNow(sync);
  EXPECT_EQ(backups(true), std::vector<std::string>{});
  ASSERT_EQ(backups(false).size(), 1u) << sync.errorMessage().value_or("");
  EXPECT_GT(requestsOf(before, device, "/v1/sync/push"), 0)
      << sync.status() << " / " << sync.errorMessage().value_or("");
}

// A pass that fails after the first sync's backup keeps it: the next passes go on from there
// instead of writing the whole library again each time.
TEST_F(SyncFirstSyncTest, TheFirstSyncsBackupIsWrittenOnceWhateverFailsAfterIt) {
  fill(3);
  SyncController& sync = controller();
  const auto device = readyAccount();
  service().script(device, "/v1/sync/pull", {{"status", 500}}, 2);
  syncNow(sync);
  EXPECT_EQ(sync.status(), "Sync needs attention");
  const std::vector<std::string> first = backups(false);
  ASSERT_EQ(first.size(), 1u);
  syncNow(sync);
  EXPECT_EQ(backups(false), first) << "a second backup for the same first sync";
  syncNow(sync);
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
  EXPECT_EQ(backups(false), first);
  EXPECT_TRUE(SyncQueue(environment_->database()).isEnabled());

  // Removed by the person, it is written again; signing out forgets it for the next account.
  fs::remove(paths_.backupsURL() / first[0]);
  bool signedOut = false;
  sync.signOut([&] { signedOut = true; });
  waitFor([&] {
    clock_.advance(10ms);
    return signedOut;
  });
  EXPECT_EQ(defaults_.string(sync.nameSpace() + ".firstSyncBackup"), std::nullopt);
}

// Closing sync (as quitting does) while the first sync's backup is written stops the backup
// instead of waiting for it, and leaves neither the backup nor its staging folder.
TEST_F(SyncFirstSyncTest, ClosingWhileTheFirstSyncBacksUpStopsTheBackup) {
  fill(8'000);
  SyncController& sync = controller();
  readyAccount();
  bool done = false;
  sync.syncNow([&] { done = true; });
  waitFor([&] { return !backups(true).empty() || done; });
  ASSERT_FALSE(done) << "the pass ended before its backup was seen";
  bool closed = false;
  sync.close([&] { closed = true; });
  // The close polls on the clock until the pass has ended.
  waitFor([&] {
    clock_.advance(10ms);
    return closed && done;
  });
  EXPECT_EQ(backups(false), std::vector<std::string>{}) << "the backup went on to its end";
  EXPECT_EQ(backups(true), std::vector<std::string>{});
}

// What an automatic run leaves for failures of this computer: the person is told what to do
// where only they can mend it, and the scheduler does not try again at once; what may pass by
// itself is retried as before.
TEST(SyncFailureCauses, EachLocalFailureSaysWhatToDoOrIsRetried) {
  using Outcome = AutomaticSyncOutcome;
  const std::string saved = "Changes are saved here. Sync will retry automatically.";
  const std::string attention = "Sync needs attention";
  const std::string backupFailed = "The backup before the first sync could not be written";
  const auto first = [](auto cause) {
    return std::make_exception_ptr(FirstSyncBackupError(std::make_exception_ptr(cause)));
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string status;
    Outcome outcome;
    std::optional<std::string> errorMessage;
  };
  const std::vector<Case> cases{
      {"a full disk", std::make_exception_ptr(FileError("write", "/library/x", ENOSPC)), attention,
       Outcome::blocked(), sync_settings_texts::kDiskFull},
      {"a full quota", std::make_exception_ptr(FileError("write", "/library/x", EDQUOT)), attention,
       Outcome::blocked(), sync_settings_texts::kDiskFull},
      {"a full database", std::make_exception_ptr(DatabaseError(13, "database or disk is full")),
       attention, Outcome::blocked(), sync_settings_texts::kDiskFull},
      {"a locked keyring",
       std::make_exception_ptr(SyncKeyringError::status(SyncKeyring::kInteractionNotAllowed)),
       attention, Outcome::blocked(),
       SyncKeyringError::status(SyncKeyring::kInteractionNotAllowed).what()},
      {"a backup of an unwritable folder", first(FileError("create", "/library/Backups/x", EACCES)),
       attention, Outcome::blocked(),
       backupFailed + " (create failed for \u201C/library/Backups/x\u201D: Permission denied)." +
           " Check that the library's Backups folder can be written; sync starts once the "
           "backup is written."},
      {"a backup on a full disk", first(FileError("write", "/library/Backups/x", ENOSPC)),
       attention, Outcome::blocked(),
       backupFailed + ": the disk is full. Free some space; sync starts once the backup is "
                      "written."},
      {"a backup refused for a note's history",
       first(BackupError(BackupError::Kind::inconsistentHistory)), attention, Outcome::blocked(),
       backupFailed + ". " + BackupError(BackupError::Kind::inconsistentHistory).what()},
      {"a backup while attachment files are saved",
       first(BackupError(BackupError::Kind::pendingFiles)), saved, Outcome::retry(std::nullopt),
       backupFailed + ". " + BackupError(BackupError::Kind::pendingFiles).what()},
      {"a file that is gone", std::make_exception_ptr(FileError("open", "/library/x", ENOENT)),
       saved, Outcome::retry(std::nullopt), std::nullopt},
      {"anything else", std::make_exception_ptr(std::runtime_error("odd")), saved,
       Outcome::retry(std::nullopt), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncController::AutomaticFailure failure = SyncController::automaticFailure(c.error);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.outcome, c.outcome);
    EXPECT_EQ(failure.errorMessage, c.errorMessage);
    EXPECT_FALSE(failure.signInLost);
  }
}

// A run that cannot read the keyring says so in the Sync tab, logs the cause and where it
// happened, and the scheduler looks again only after its long wait.
class SyncFailureLogTest : public SyncControllerTest {
 protected:
  SyncFailureLogTest() {
    previous_ = Log::setSink([this](LogLevel, std::string_view category, std::string_view text) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(std::string(category) + ": " + std::string(text));
    });
  }
  ~SyncFailureLogTest() override { Log::setSink(previous_); }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  Log::Sink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(SyncFailureLogTest, ALockedKeyringIsSaidLoggedAndNotRetriedAtOnce) {
  SyncController& sync = controller();
  failStores_ = true;
  std::optional<AutomaticSyncOutcome> outcome;
  sync.runAutomatically([&](AutomaticSyncOutcome o) { outcome = o; });
  waitFor([&] { return outcome.has_value(); });
  EXPECT_EQ(*outcome, AutomaticSyncOutcome::blocked());
  EXPECT_EQ(sync.status(), "Sync needs attention");
  EXPECT_EQ(sync.errorMessage(),
            std::string(SyncKeyringError::status(SyncKeyring::kInteractionNotAllowed).what()));
  bool logged = false;
  for (const std::string& line : lines())
    logged = logged || (line.find("reading the stored sign-in") != std::string::npos &&
                        line.find("SyncKeyringError") != std::string::npos &&
                        line.find("-25308") != std::string::npos);
  EXPECT_TRUE(logged) << "no line names the cause and its place";
}

}  // namespace
}  // namespace kivo
