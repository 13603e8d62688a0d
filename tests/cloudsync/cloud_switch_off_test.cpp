#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cloudsync/cloud_sync_fixture.h"
#include "cloudsync/cloud_sync_flow_texts.h"
#include "sync/sync_account_detach.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
using ErrorKind = CloudCoordinatorError::Kind;
using Operation = InMemoryCloudDatabase::Operation;
using CopyDeletion = CloudSyncCoordinator::CopyDeletion;

class CloudSwitchOffTest : public test::CoordinatorTest {
 protected:
  CloudSwitchOffTest() {
    exec(
        "INSERT INTO backup_catalog(id, filename, createdAt, plaintextNoteIds) "
        "VALUES('backup-1', 'backup-1.kivobackup', '2026-01-01 00:00:00.000', '[]')");
  }
  // A synced library holding one fetched record whose sealed payload waits in a file.
  void syncWithAStoredPayload() {
    insert("n1", "Local note");
    ASSERT_EQ(coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt).kind(),
              Kind::upToDate);
    // Stored as the intake stores it: relative to the pinned copies' folder.
    sealedFile_ = paths_.root / "CloudPinned" / "r1" / "sealed";
    std::filesystem::create_directories(sealedFile_.parent_path());
    writeFile(sealedFile_, "sealed");
    exec(
        "INSERT INTO ck_remote(recordName, entityType, entityId, inc, ver, sid, sids, "
        "systemFields, sealedPath, receivedAt) VALUES('r1', 'note', 'e1', 'i1', 1, 's1', '[]', "
        "x'00', 'r1/sealed', '2026-01-01 00:00:00.000')");
  }
  bool zonesExist() {
    for (const LocalCloudZone& zone : cloud_.zones())
      if (zone.name == "KivoNotes" && !zone.deleted) return true;
    return false;
  }
  std::string backend() { return *scalar<std::string>("SELECT backend FROM sync_control"); }
  bool lockIsFree() {
    const std::string command =
        "flock -n '" + (paths_.root / "CloudSyncOwner.lock").string() + "' true";
    return std::system(command.c_str()) == 0;
  }
  std::string accountId() { return *scalar<std::string>("SELECT accountId FROM ck_state"); }

  std::filesystem::path sealedFile_;
};

TEST_F(CloudSwitchOffTest, DeletingTheCopyBacksUpEmptiesTheZonesUnbindsAndRemovesItsFiles) {
  syncWithAStoredPayload();
  EXPECT_EQ(coordinator().deleteCloudCopy(), CopyDeletion::deleted);
  EXPECT_EQ(library_.backups, 2);
  EXPECT_FALSE(zonesExist());
  EXPECT_EQ(backend(), "none");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT enabled FROM sync_control"), 0);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM ck_remote"), 0);
  // The file of the dropped row goes once the unbinding committed.
  EXPECT_FALSE(std::filesystem::exists(sealedFile_));
  EXPECT_EQ(coordinator().currentState(), of(Kind::off));
  EXPECT_EQ(text("n1"), "Local note");
  EXPECT_TRUE(lockIsFree());
}

TEST_F(CloudSwitchOffTest, DeletingACopyThatIsAlreadyGoneStillUnbinds) {
  syncWithAStoredPayload();
  cloud_.deleteZone("KivoNotes", "deleted");
  cloud_.deleteZone("KivoNotesBlobs", "deleted");
  coordinator().deleteCloudCopy();
  EXPECT_EQ(backend(), "none");
  EXPECT_FALSE(std::filesystem::exists(sealedFile_));
}

// Whatever the deletion said, records still in the folder mean the copy is not gone: the delete
// says so and leaves the binding, the session and the files as they were. The parameter: the
// zones were already gone when the deletion looked, so it found nothing to delete.
class CloudCopyLeftTest : public CloudSwitchOffTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloudCopyLeftTest, RecordsLeftInTheFolderAreReportedAndSyncStaysAsItWas) {
  syncWithAStoredPayload();
  checkpoint_ = [&](std::string_view label) {
    if (label == "deleteCopy.beforeDelete" && GetParam()) {
      cloud_.deleteZone("KivoNotes", "deleted");
      cloud_.deleteZone("KivoNotesBlobs", "deleted");
    }
    // Another computer of the account makes the copy again and sends a note.
    if (label == "deleteCopy.afterDelete") {
      cloud_.createZones({"KivoNotes", "KivoNotesBlobs"});
      cloud_.write({LocalCloudWrite{"KivoNotes", "e.note.n2", "note", "{}", {}, std::nullopt}}, 0);
    }
  };
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>([&] { coordinator().deleteCloudCopy(); }),
            ErrorKind::copyNotDeleted);
  checkpoint_ = nullptr;
  EXPECT_FALSE(cloud_.records("KivoNotes", {"e.note.n2"}).empty());
  EXPECT_EQ(backend(), "cloudkit");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT enabled FROM sync_control"), 1);
  EXPECT_TRUE(std::filesystem::exists(sealedFile_));
  EXPECT_TRUE(coordinator().hasSession());
  EXPECT_EQ(text("n1"), "Local note");
}

INSTANTIATE_TEST_SUITE_P(DeletedThenMadeAgainOrReportedMissing, CloudCopyLeftTest,
                         ::testing::Bool());

TEST_F(CloudSwitchOffTest, ALibraryNotBoundToICloudIsOnlyHaltedAndSaysNothingWasDeleted) {
  // The account's copy, made by another computer, which this library never joined.
  const AccountKeys keys = bindNewAccount();
  test::RemoteDevice(cloud_).putNote(keys, "n2", "From elsewhere");
  exec("UPDATE sync_control SET backend='none', accountId=NULL, enabled=0 WHERE id=1");
  exec("UPDATE ck_state SET cloudUserHash=NULL WHERE id=1");
  // Switched on, its first run never finished.
  exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  ASSERT_TRUE(zonesExist());

  EXPECT_EQ(coordinator().deleteCloudCopy(), CopyDeletion::nothingDeleted);
  EXPECT_EQ(library_.backups, 0);
  EXPECT_EQ(cloud_.callCount(Operation::deleteZone), 0);
  EXPECT_TRUE(zonesExist());
  EXPECT_FALSE(cloud_.records("KivoNotes", {"e.note.n2"}).empty());
  EXPECT_EQ(coordinator().currentState(), of(Kind::off));
  EXPECT_EQ(*scalar<std::int64_t>("SELECT switchedOn FROM ck_state"), 0) << "sync is off";
  EXPECT_EQ(coordinator().start(), of(Kind::off)) << "and stays off at the next launch";
  EXPECT_TRUE(lockIsFree());
}

TEST_F(CloudSwitchOffTest, NothingIsDeletedWithoutAVerifiedBackupOrForAnotherSignedInUser) {
  syncWithAStoredPayload();
  library_.backupId = "";
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>([&] { coordinator().deleteCloudCopy(); }),
            ErrorKind::backupNotVerified);
  EXPECT_TRUE(zonesExist());
  EXPECT_EQ(backend(), "cloudkit");

  library_.backupId = "backup-1";
  coordinator().haltSession();
  coordinator_.reset();
  cloud_.setAccount({LocalCloudAccountStatus::available, "_someone_else"});
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>([&] { coordinator().deleteCloudCopy(); }),
            ErrorKind::accountNotCurrent);
  cloud_.setAccount({LocalCloudAccountStatus::available, "_user"});
  EXPECT_TRUE(zonesExist());
  EXPECT_EQ(backend(), "cloudkit");
  EXPECT_TRUE(std::filesystem::exists(sealedFile_));
  EXPECT_TRUE(lockIsFree());
}

TEST_F(CloudSwitchOffTest, AStopBeforeTheDeleteLeavesTheCopyAndTheBinding) {
  syncWithAStoredPayload();
  crash_->arm("deleteCopy.beforeDelete", 0);
  EXPECT_THROW(coordinator().deleteCloudCopy(), CrashInjected);
  EXPECT_TRUE(zonesExist());
  EXPECT_EQ(backend(), "cloudkit");
  EXPECT_EQ(library_.backups, 2);
  EXPECT_TRUE(lockIsFree());

  coordinator_.reset();
  coordinator().deleteCloudCopy();
  EXPECT_FALSE(zonesExist());
  EXPECT_EQ(backend(), "none");
}

TEST_F(CloudSwitchOffTest, RemovingTheKeyTakesTheSeedFromTheKeyringAndKeepsCopyAndBinding) {
  // Without an account there is nothing to remove.
  coordinator().removeAccountKey();
  EXPECT_EQ(coordinator().currentState(), of(Kind::off));

  syncWithAStoredPayload();
  const std::string account = accountId();
  ASSERT_TRUE(seeds_.seed(account).has_value());
  coordinator().removeAccountKey();
  EXPECT_FALSE(seeds_.seed(account).has_value());
  EXPECT_EQ(backend(), "cloudkit");
  EXPECT_TRUE(zonesExist());
  EXPECT_EQ(coordinator().currentState(), of(Kind::off));
  EXPECT_EQ(library_.backups, 1);
}

TEST_F(CloudSwitchOffTest, SwitchingOffUnbindsAfterAVerifiedBackupAndKeepsTheCopy) {
  syncWithAStoredPayload();
  library_.backupId = "";
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>([&] { coordinator().switchOff(); }),
            ErrorKind::backupNotVerified);
  EXPECT_EQ(coordinator().currentState(), of(Kind::off));
  EXPECT_EQ(backend(), "cloudkit");

  library_.backupId = "backup-1";
  coordinator().switchOff();
  EXPECT_EQ(backend(), "none");
  EXPECT_TRUE(zonesExist());
  EXPECT_FALSE(std::filesystem::exists(sealedFile_));
  EXPECT_EQ(text("n1"), "Local note");
}

TEST(CloudSyncFlowTextsTest, EveryTextNamesThisComputerAndTheKeyringNotAMac) {
  using T = CloudSyncFlowTexts;
  for (const std::string_view text :
       {T::uploadAgainKeyBundleCacheMissing, T::uploadAgainAccountNotCurrent,
        T::deleteCopyConfirmation, T::deleteCopyDone, T::deleteCopyNothingDeleted,
        T::deleteCopyFailedOffline, T::deleteCopyNotDeleted,
        T::removeKeyConfirmation, T::removeKeyWithoutRecoveryWords, T::removeKeyDone}) {
    EXPECT_EQ(text.find("Mac"), std::string_view::npos) << text;
    EXPECT_EQ(text.find("iCloud Keychain"), std::string_view::npos) << text;
  }
  EXPECT_NE(T::removeKeyDone.find("this computer's keyring"), std::string_view::npos);
}

}  // namespace
}  // namespace kivo
