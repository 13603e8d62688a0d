#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloudsync/cloud_sync_fixture.h"
#include "db/note_privacy.h"
#include "store/note_store.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;
using Journal = CloudJournalRecoveryState;

class CloudResumeTest : public test::CoordinatorTest {
 protected:
  std::int64_t count(std::string_view label) {
    const std::vector<std::string> labels = crash_->recordedLabels();
    return std::count(labels.begin(), labels.end(), label);
  }
  std::int64_t marks() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"); }
};

TEST_F(CloudResumeTest, ASendLeftSendingByTheLastProcessHasAnUnknownOutcomeOnResume) {
  bindNewAccount();
  exec(
      "INSERT INTO ck_inflight(entityType, entityId, localId, generation, attemptId, inc, sealed, "
      "state, generationOfAccount, preparedAt) VALUES('note', 'e1', 'n1', 1, 'a1', 'i1', x'00', "
      "'sending', 1, '2026-01-01 00:00:00.000')");
  crash_->arm("cycle.begin", 0);
  EXPECT_THROW(coordinator().start(), CrashInjected);
  EXPECT_EQ(*scalar<std::string>("SELECT state FROM ck_inflight WHERE attemptId='a1'"), "unknown");
}

TEST_F(CloudResumeTest, AFullQuotaWaitsSixHoursOrTheNextForeground) {
  bindNewAccount();
  insert("n1", std::string(4096, 'x'));
  cloud_.setLimits({.quotaBytes = 1});
  EXPECT_EQ(coordinator().start(), of(Kind::quotaFull));
  EXPECT_EQ(coordinator().retry(), CloudErrorDecision::Retry::onForegroundOrEvery(21'600));
  EXPECT_EQ(coordinator().completedCycles(), 1);
}

TEST_F(CloudResumeTest, ARunningSessionOnALibraryNotYetEnabledOnlyDownloads) {
  bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  const auto uploads = [&] { return count("cycle.beforeUpload"); };
  const std::int64_t before = uploads();
  exec("UPDATE sync_control SET enabled=0 WHERE id=1");
  exec("UPDATE ck_state SET switchedOn=0 WHERE id=1");
  insert("n1", "Local note");
  const std::int64_t marked = marks();

  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(uploads(), before);
  EXPECT_EQ(marks(), marked);
}

// ---- Journal recovery ---------------------------------------------------------------------

TEST_F(CloudResumeTest, ABlockedJournalRecoveryHoldsTheStartAndTheNextSyncNowResumes) {
  bindNewAccount();
  library_.journal = Journal::blocked;
  EXPECT_EQ(coordinator().start(), CloudSyncState::failed("journalRecoveryBlocked"));
  EXPECT_FALSE(coordinator().hasSession());

  library_.journal = Journal::ready;
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_TRUE(coordinator().hasSession());

  // With a session running, the block shows and the session stays.
  library_.journal = Journal::blocked;
  EXPECT_EQ(coordinator().syncNow(std::nullopt), CloudSyncState::failed("journalRecoveryBlocked"));
  EXPECT_TRUE(coordinator().hasSession());
}

TEST_F(CloudResumeTest, JournalsWaitingForAKeyTheCloudDoesNotHoldOfferToMoveThemAside) {
  library_.journal = Journal::waitingForKey;
  // No key bundle in iCloud yet.
  gateway_->prepare();
  EXPECT_EQ(coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt),
            CloudSyncState::failed("journalKeyUnavailable"));
  EXPECT_EQ(library_.moveAsideOffers, 1);
  EXPECT_EQ(library_.backups, 0);

  // Keys, but no notes vault in iCloud.
  library_.journal = Journal::ready;
  bindNewAccount();
  EXPECT_EQ(coordinator().start().kind(), Kind::upToDate);
  library_.journal = Journal::waitingForKey;
  EXPECT_EQ(coordinator().syncNow("any password"), CloudSyncState::failed("journalKeyUnavailable"));
  EXPECT_EQ(library_.moveAsideOffers, 2);
  EXPECT_TRUE(library_.unlockedWith.empty());
}

TEST_F(CloudResumeTest, TheNotesKeyFromICloudLetsWaitingJournalsRecoverWithTheRightPassword) {
  test::OtherLibrary other(cloud_, keychain_);
  other.syncNotesPassword("correct horse");
  keychain_->synchronize();
  insert("n1", "Local note");
  library_.journal = Journal::waitingForKey;
  const auto switchOn = [&](std::optional<std::string> password) {
    return coordinator().switchOn(std::nullopt, std::move(password));
  };

  EXPECT_EQ(switchOn(std::nullopt), of(Kind::needsNotePassword));
  EXPECT_EQ(switchOn("wrong"), CloudSyncState::failed("journalKeyUnavailable"));
  EXPECT_TRUE(library_.unlockedWith.empty());
  EXPECT_EQ(library_.backups, 0);
  EXPECT_FALSE(NotePrivacy(store_).hasPassword());

  library_.journalAfterUnlock = Journal::ready;
  EXPECT_EQ(switchOn("correct horse").kind(), Kind::upToDate);
  EXPECT_EQ(library_.unlockedWith, std::vector<std::string>{"correct horse"});
  EXPECT_TRUE(NotePrivacy(store_).hasPassword());
  EXPECT_EQ(library_.backups, 1);
}

}  // namespace
}  // namespace kivo
