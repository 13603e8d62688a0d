// A backup reads the library in a snapshot of its own: the library's writer stays free while it
// is written and read back, and only its publication takes the writer, briefly.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "backuppackage/backup_package.h"
#include "crypto/crypto_envelope.h"
#include "db/connection.h"
#include "foundation/uuid_v7.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Holds a backup at the moment every bundle is in its archive (it asks the time for its
// manifest) until the test releases it; later asks go through.
class ManifestGate {
 public:
  std::function<Timestamp()> clock() {
    return [this] {
      if (!passed_.exchange(true)) {
        reached_.count_down();
        released_.wait();
      }
      return Timestamp(std::chrono::seconds(1'765'000'050));
    };
  }
  void waitUntilReached() { reached_.wait(); }
  void release() { released_.count_down(); }

 private:
  std::atomic<bool> passed_{false};
  std::latch reached_{1}, released_{1};
};

class BackupSnapshotTest : public test::StoreTest {
 protected:
  BackupSnapshotTest() : package_(LibraryBackup{db_, paths_}, temp_.path() / "tmp") {
    package_.notifier = nullptr;
    package_.now = gate_.clock();
  }

  // Runs the backup on a thread of its own up to the gate, then `atTheGate`, then releases it;
  // rethrows what the backup threw.
  void backUpAround(const fs::path& destination, const std::function<void()>& atTheGate) {
    std::exception_ptr failure;
    std::thread backup([&] {
      try {
        package_.create(destination);
      } catch (...) {
        failure = std::current_exception();
        gate_.release();
      }
    });
    gate_.waitUntilReached();
    atTheGate();
    gate_.release();
    backup.join();
    if (failure) std::rethrow_exception(failure);
  }

  // A notes password's envelope, a stand-in that nothing opens.
  void addEnvelope() {
    CryptoEnvelope envelope;
    envelope.salt = std::string(16, 's');
    envelope.iterations = CryptoEnvelope::minimumIterations;
    envelope.wrappedVaultKey = std::string(60, 'w');
    const std::string encoded = envelope.encode();
    exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)",
         Bytes(encoded.begin(), encoded.end()));
  }
  // The note's row as a finished lock leaves it.
  void lockInPlace(const std::string& id) {
    exec(
        "UPDATE note SET isLocked=1, text='', encryptedPayload=CAST('MNC1sealed' AS BLOB) "
        "WHERE id=?",
        id);
  }

  fs::path catalogued() const {
    return paths_.backupsURL() / ("morvelin-" + newUUIDv7(at(1)) + ".morvelin-backup");
  }

  ManifestGate gate_;
  BackupPackage package_;
};

TEST_F(BackupSnapshotTest, AWriteDuringABackupIsNotHeldUpByItAndTheBackupHoldsItsSnapshot) {
  for (int i = 0; i < 20; ++i) insert("note-" + std::to_string(i), "Note " + std::to_string(i));
  const fs::path destination = temp_.path() / "During.kivonotes-backup";
  bool written = false;
  backUpAround(destination, [&] {
    auto write = std::async(std::launch::async, [&] { insert("later", "Written meanwhile"); });
    // Only a guard: held by the backup, the write would wait until the gate opens.
    written = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!written) gate_.release();
  });
  EXPECT_TRUE(written) << "the write waited for the backup";
  EXPECT_EQ(package_.inspect(destination).noteCount, 20);
  EXPECT_EQ(text("later"), "Written meanwhile");
}

// A note locked after the backup's snapshot was taken and before it was catalogued: the lock
// found no copy of its plain text to replace, so the backup is written again from a snapshot
// where the note is locked.
TEST_F(BackupSnapshotTest, ANoteLockedWhileACataloguedBackupIsWrittenIsNotCataloguedPlain) {
  insert("a", "Soon locked");
  insert("b", "Stays plain");
  addEnvelope();
  const fs::path destination = catalogued();
  backUpAround(destination, [&] { lockInPlace("a"); });
  ASSERT_TRUE(fs::exists(destination));
  EXPECT_EQ(scalar<std::string>("SELECT plaintextNoteIds FROM backup_catalog"), "[\"b\"]");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM backup_catalog"), 1);
}

// Notes locked again and again while it is written: after a few tries the backup gives up as
// it does for pending work, publishing and cataloguing nothing.
TEST_F(BackupSnapshotTest, NotesLockedAtEveryTryKeepACataloguedBackupFromFinishing) {
  for (const char* id : {"a", "b", "c", "d"}) insert(id, std::string("Note ") + id);
  addEnvelope();
  int tries = 0;
  package_.now = [&] {
    // Each try's snapshot holds the next note plain; it is locked before the try is published.
    const std::string id(1, static_cast<char>('a' + tries++));
    std::thread([&] { lockInPlace(id); }).join();
    return Timestamp(std::chrono::seconds(1'765'000'050));
  };
  const fs::path destination = catalogued();
  const auto error = test::errorOf<BackupError>([&] { package_.create(destination); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BackupError::Kind::pendingFiles);
  EXPECT_EQ(tries, 3);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM backup_catalog"), 0);
}

// The archive is read back once the library's snapshot is let go: a write made meanwhile (a
// first sync's, beside the backup before it) can be checkpointed at once instead of the
// write-ahead log growing by every write for as long as the read-back lasts.
TEST_F(BackupSnapshotTest, TheArchiveIsReadBackWithoutHoldingTheLibrarysSnapshot) {
  for (int i = 0; i < 20; ++i) insert("note-" + std::to_string(i), "Note " + std::to_string(i));
  package_.now = [] { return Timestamp(std::chrono::seconds(1'765'000'050)); };
  std::int64_t logged = -1, checkpointed = -2;
  package_.readingBack = [&] {
    std::thread([&] {
      insert("meanwhile", "Written during the read-back");
      Connection own(paths_.databaseURL().string(), Connection::OpenMode::readWrite);
      auto frames = own.prepare("PRAGMA wal_checkpoint(PASSIVE)");
      ASSERT_TRUE(frames.step());
      logged = frames.column<std::int64_t>(1);
      checkpointed = frames.column<std::int64_t>(2);
    }).join();
  };
  const fs::path destination = temp_.path() / "ReadBack.kivonotes-backup";
  package_.create(destination);
  EXPECT_GT(logged, 0);
  EXPECT_EQ(checkpointed, logged) << "a snapshot held through the read-back kept the log";
  EXPECT_EQ(package_.inspect(destination).noteCount, 20);
  EXPECT_EQ(text("meanwhile"), "Written during the read-back");
}

// An entry damaged once it is in the archive is found by the read-back: nothing is published,
// nothing is left.
TEST_F(BackupSnapshotTest, AnEntryDamagedAfterItWasWrittenFailsTheBackupAndLeavesNothing) {
  std::string text;
  for (int i = 0; text.size() < 4'000; ++i) text += "word" + std::to_string(i * 7919 % 1000) + " ";
  for (int i = 0; i < 200; ++i) insert("note-" + std::to_string(i), text + std::to_string(i));
  const fs::path destination = temp_.path() / "Damaged.kivonotes-backup";
  bool damaged = false;
  EXPECT_ANY_THROW(backUpAround(destination, [&] {
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      if (!entry.path().filename().string().starts_with(".archive-") || !entry.is_directory())
        continue;
      const fs::path archive = entry.path() / "archive.zip";
      const auto at = static_cast<std::streamoff>(fs::file_size(archive) / 3);
      ASSERT_GT(at, 0);
      std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(at);
      const char byte = static_cast<char>(file.get() ^ 0x5a);
      file.seekp(at);
      file.put(byte);
      damaged = file.good();
    }
  }));
  EXPECT_TRUE(damaged);
  EXPECT_FALSE(fs::exists(destination));
  for (const auto& entry : fs::directory_iterator(temp_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".archive-")) << entry.path();
}

}  // namespace
}  // namespace kivo
