#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudsync/cloud_sync_fixture.h"
#include "db/note_privacy.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
using ErrorKind = CloudCoordinatorError::Kind;

const std::vector<std::string> kFirstRunLabels = {
    "firstRun.begin",       "firstRun.afterBackup",      "firstRun.afterKeyCreation",
    "firstRun.afterKeys",   "firstRun.afterConfigure",   "firstRun.afterDownload",
    "firstRun.afterEnable", "cleanup.beforeTransaction", "firstRun.afterCleanup",
    "firstRun.afterUpload"};

class CloudFirstRunTest : public test::CoordinatorTest {
 protected:
  CloudSyncState switchOn(std::optional<std::string> password = std::nullopt) {
    return coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::move(password));
  }
  std::vector<std::string> firstRunLabels() {
    std::vector<std::string> out;
    for (const std::string& label : crash_->recordedLabels())
      if (label.starts_with("firstRun.") || label.starts_with("cleanup.")) out.push_back(label);
    return out;
  }
  std::string backend() { return *scalar<std::string>("SELECT backend FROM sync_control"); }
  std::int64_t enabled() { return *scalar<std::int64_t>("SELECT enabled FROM sync_control"); }
  std::int64_t marks() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"); }
  std::int64_t sentNotes() {
    return *scalar<std::int64_t>("SELECT COUNT(*) FROM ck_record WHERE entityType='note'");
  }
  // Everything a finished first run leaves: bound, enabled, the local note in the cloud.
  void expectSynced(const CloudSyncState& state) {
    EXPECT_EQ(state.kind(), Kind::upToDate);
    EXPECT_EQ(backend(), "cloudkit");
    EXPECT_EQ(enabled(), 1);
    EXPECT_EQ(marks(), 0);
    EXPECT_GE(sentNotes(), 1);
    EXPECT_EQ(*scalar<std::string>("SELECT containerId FROM ck_state"), "iCloud.test.kivo");
  }
  // The keys made by another computer of the account, before this library switches sync on.
  AccountKeys keysMadeElsewhere() {
    gateway_->prepare();
    const CloudSyncCoordinator::KeyResolution made =
        coordinator().resolveKeys(RecoveryChoice::acknowledgedRisk(), true);
    EXPECT_TRUE(made.keys.has_value());
    return *made.keys;
  }
};

TEST_F(CloudFirstRunTest, SwitchingOnBacksUpMakesTheKeysBindsDownloadsEnablesAndUploadsInOrder) {
  insert("n1", "Local note");
  expectSynced(switchOn());
  EXPECT_EQ(firstRunLabels(), kFirstRunLabels);
  EXPECT_EQ(library_.backups, 1);
  EXPECT_EQ(*scalar<std::string>("SELECT accountId FROM sync_control"),
            *scalar<std::string>("SELECT accountId FROM ck_state"));
  // One download cycle that applied nothing, then the upload.
  EXPECT_EQ(coordinator().completedCycles(), 2);
  EXPECT_TRUE(coordinator().hasSession());
}

TEST_F(CloudFirstRunTest, ANotesPasswordIsAskedForBeforeAnyBackupOrKeyWork) {
  insert("n1", "Local note");
  NotePrivacy(store_).setPassword("correct horse")->revoke();

  EXPECT_EQ(switchOn(), of(Kind::needsNotePassword));
  EXPECT_THROW(switchOn("wrong"), std::exception);
  EXPECT_EQ(firstRunLabels(), (std::vector<std::string>{"firstRun.begin", "firstRun.begin"}));
  EXPECT_EQ(library_.backups, 0);
  EXPECT_EQ(backend(), "none");
  EXPECT_FALSE(seeds_.pendingCreation());

  expectSynced(switchOn("correct horse"));
  EXPECT_EQ(library_.backups, 1);
}

TEST_F(CloudFirstRunTest, ABackupThatCannotBeFoundOrAMissingRecoveryChoiceBindsNothing) {
  insert("n1", "Local note");
  library_.backupId = "";
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>([&] { switchOn(); }), ErrorKind::backupNotVerified);
  EXPECT_EQ(backend(), "none");
  EXPECT_FALSE(coordinator().hasSession());

  library_.backupId = "backup-2";
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>(
                [&] { coordinator().switchOn(std::nullopt, std::nullopt); }),
            ErrorKind::recoveryChoiceRequired);
  EXPECT_EQ(backend(), "none");
  EXPECT_EQ(enabled(), 0);

  // The backup of the refused attempt still protects this one.
  expectSynced(switchOn());
  EXPECT_EQ(library_.backups, 2);
}

TEST_F(CloudFirstRunTest, AnAccountThatBecomesUnavailableAfterTheKeysWaitsUnbound) {
  insert("n1", "Local note");
  checkpoint_ = [&](std::string_view label) {
    if (label == "firstRun.afterKeys")
      cloud_.setAccount({LocalCloudAccountStatus::temporarilyUnavailable, "_user"});
  };
  EXPECT_EQ(switchOn(), of(Kind::waitingForICloud));
  EXPECT_EQ(backend(), "none");

  checkpoint_ = {};
  cloud_.setAccount({LocalCloudAccountStatus::available, "_user"});
  expectSynced(switchOn());
  // The same process does not back the library up twice.
  EXPECT_EQ(library_.backups, 1);
}

TEST_F(CloudFirstRunTest, ALibraryBoundToAnotherAccountIsRefusedAndKeepsItsBinding) {
  exec("UPDATE sync_control SET backend='cloudkit', accountId='someone-else' WHERE id=1");
  EXPECT_EQ(test::kindOf<CloudSyncStoreError>([&] { switchOn(); }),
            CloudSyncStoreError::Kind::accountConflict);
  EXPECT_EQ(*scalar<std::string>("SELECT accountId FROM sync_control"), "someone-else");
  EXPECT_EQ(enabled(), 0);
  // Bound already: no backup is made for it.
  EXPECT_EQ(library_.backups, 0);
}

TEST_F(CloudFirstRunTest, TheDownloadStopsOnceEverythingFetchedIsAppliedBeforeTheUpload) {
  const AccountKeys keys = keysMadeElsewhere();
  test::RemoteDevice other(cloud_);
  other.putNote(keys, "r1", "From elsewhere");
  insert("n1", "Local note");
  // Counted at the run's own steps: the other computer's write may also have been announced,
  // and the listener that switching on starts answers that with a cycle of its own, at its own
  // time.
  std::vector<std::pair<std::string, std::int64_t>> cycles;
  checkpoint_ = [&](std::string_view label) {
    if (label == "firstRun.afterDownload" || label == "firstRun.afterUpload")
      cycles.emplace_back(label, coordinator().completedCycles());
  };
  expectSynced(switchOn());
  EXPECT_EQ(text("r1"), "From elsewhere");
  // One download, then the upload: nothing was left to fetch.
  EXPECT_EQ(cycles, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"firstRun.afterDownload", 1}, {"firstRun.afterUpload", 2}}));
  // The note that came from the cloud is not sent back to it.
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM ck_inflight"), 0);
}

TEST_F(CloudFirstRunTest, AJournalRecoveryBlockBeforeTheUploadStillFinishesEnabling) {
  insert("n1", "Local note");
  checkpoint_ = [&](std::string_view label) {
    if (label == "firstRun.afterCleanup") library_.journal = CloudJournalRecoveryState::blocked;
  };
  EXPECT_EQ(switchOn(), CloudSyncState::failed("journalRecoveryBlocked"));
  EXPECT_EQ(enabled(), 1);
  EXPECT_GE(marks(), 1);
  EXPECT_EQ(firstRunLabels().back(), "firstRun.afterUpload");

  library_.journal = CloudJournalRecoveryState::ready;
  expectSynced(coordinator().syncNow(std::nullopt));
  EXPECT_EQ(library_.backups, 1);
}

TEST_F(CloudFirstRunTest, SwitchingOnAgainAfterAStartStoppedForTheRecoveryWordsTakesTheBundleSave) {
  insert("n1", "Local note");
  EXPECT_EQ(test::kindOf<CloudCoordinatorError>(
                [&] { coordinator().switchOn(std::nullopt, std::nullopt); }),
            ErrorKind::recoveryChoiceRequired);
  // The person keeps sync off; that stop closed the gate of a library bound to nobody.
  coordinator().haltSession();
  const std::int64_t stopped = CloudSyncStore(db_).readGeneration();

  // The bundle save's own outcome, as the key creation waits for it.
  std::optional<std::int64_t> bundleOutcomes;
  checkpoint_ = [&](std::string_view label) {
    if (label != "firstRun.afterKeyCreation") return;
    bundleOutcomes = *scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ck_send_result WHERE attemptId LIKE 'kb-%' AND "
        "accountGeneration=(SELECT generation FROM ck_state WHERE id=1)");
  };
  expectSynced(switchOn());
  EXPECT_EQ(bundleOutcomes, 1);
  // Nothing saved under the stopped run's generation is taken for the new one.
  EXPECT_GT(CloudSyncStore(db_).readGeneration(), stopped);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT fenced FROM ck_state"), 0);
}

// A first run stopped at each of its durable steps, then the library opened again.
class CloudFirstRunCrashTest : public CloudFirstRunTest,
                               public ::testing::WithParamInterface<std::string> {};

TEST_P(CloudFirstRunCrashTest, AFirstRunStoppedAtAStepIsFinishedByTheNextLaunch) {
  const std::string& label = GetParam();
  insert("n1", "Local note");
  crash_->arm(label, 0);
  EXPECT_THROW(switchOn(), CrashInjected);
  const std::int64_t generation = CloudSyncStore(db_).readGeneration();
  const bool bound = backend() == "cloudkit";

  coordinator_.reset();
  expectSynced(switchOn());
  // A library bound before the stop is not backed up or bound again after the relaunch.
  EXPECT_EQ(library_.backups, bound || label == "firstRun.begin" ? 1 : 2);
  if (bound) {
    EXPECT_EQ(CloudSyncStore(db_).readGeneration(), generation);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CloudFirstRunCrashTest, ::testing::ValuesIn(kFirstRunLabels),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '.');
                           return name;
                         });

}  // namespace
}  // namespace kivo
