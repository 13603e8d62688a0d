// A library synced through the shared folder, restored from an older backup with Replace All:
// the same case the sync server's libraries play (tests/syncengine, tests/server), on two
// computers of one folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloudsync/cloud_sync_fixture.h"
#include "syncengine/restored_library_cases.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

// One computer of the folder as the restore cases drive a library: its first run switches sync
// on, each later one is a Sync Now; a run tells what it wrote to the folder and what it holds.
class FolderComputer {
 public:
  FolderComputer(InMemoryCloudDatabase& cloud, std::shared_ptr<InMemoryCloudKeyring> keychain,
                 const std::string& name)
      : other_(cloud, std::move(keychain), name),
        db(other_.database()),
        paths(other_.paths()),
        store(db, nullptr, paths),
        engine(std::make_unique<Runs>(other_, cloud)) {}

  struct Runs {
    OtherLibrary& library;
    InMemoryCloudDatabase& cloud;
    bool switchedOn = false;

    SyncRunSummary run() {
      const std::int64_t writes = cloud.callCount(InMemoryCloudDatabase::Operation::write);
      const CloudSyncState state =
          switchedOn ? library.coordinator().syncNow(std::nullopt)
                     : library.coordinator().switchOn(RecoveryChoice::acknowledgedRisk(),
                                                      std::nullopt);
      switchedOn = true;
      EXPECT_EQ(state.kind(), CloudSyncState::Kind::upToDate);
      SyncRunSummary summary;
      summary.uploaded = cloud.callCount(InMemoryCloudDatabase::Operation::write) - writes;
      summary.held.resize(library.coordinator().heldNotes().size());
      return summary;
    }
  };

 private:
  OtherLibrary other_;

 public:
  AppDatabase db;
  AppPaths paths;
  NoteStore store;
  std::unique_ptr<Runs> engine;
};

class CloudRestoreTest : public ::testing::Test {
 protected:
  CloudRestoreTest() { keychain_->setSynchronizesAutomatically(true); }
  InMemoryCloudDatabase cloud_;
  std::shared_ptr<InMemoryCloudKeyring> keychain_ = std::make_shared<InMemoryCloudKeyring>();
  TempDir temp_;
};

TEST_F(CloudRestoreTest, AnOlderBackupRestoredOverTheLibraryMergesTheFoldersNewerState) {
  FolderComputer a(cloud_, keychain_, "a.test");
  FolderComputer b(cloud_, keychain_, "b.test");
  restoredOlderBackupMergesTheAccountsNewerState(a, b, temp_.path() / "scratch");
}

}  // namespace
}  // namespace kivo::test
