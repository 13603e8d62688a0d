// The coordinator over the in-memory cloud where it once stopped syncing for good or left work
// undone: a start held short of a session, a run a stop disowned, a record lost without a
// tombstone, an attachment a failed apply left staged.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cloudsync/cloud_sync_fixture.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;

class CloudSyncMendsTest : public test::CoordinatorTest {
 protected:
  bool inCloud(const std::string& noteId) {
    return !cloud_.records("KivoNotes", {"e.note." + noteId}).empty();
  }
};

// Whatever held the start (here iCloud itself, for a moment), Sync Now opens the session then.
TEST_F(CloudSyncMendsTest, ASyncNowAfterAStartHeldShortOfASessionOpensOne) {
  const AccountKeys keys = bindNewAccount();
  insert("n1", "Made while iCloud was away");
  const LocalCloudAccount account = cloud_.account();
  cloud_.setAccount({LocalCloudAccountStatus::temporarilyUnavailable, account.userRecordName});
  EXPECT_EQ(coordinator().start(), of(Kind::waitingForICloud));
  EXPECT_FALSE(coordinator().hasSession());

  cloud_.setAccount(account);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_TRUE(coordinator().hasSession());
  EXPECT_TRUE(inCloud("n1"));
  // Changes from elsewhere are heard again, as after a start.
  published();
  test::RemoteDevice other(cloud_);
  other.putNote(keys, "n2", "From elsewhere");
  for (;;) {
    const std::optional<CloudSyncState> state = coordinator().state().next();
    ASSERT_TRUE(state.has_value());
    if (state->kind() == Kind::upToDate &&
        scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE id='n2'") == 1)
      break;
  }
}

// A first run held past the drain while sync is switched off leaves nothing running behind.
TEST_F(CloudSyncMendsTest, ARunAStopDisownedLeavesNoSessionBehind) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holdNext = true;
  checkpoint_ = [&](std::string_view label) {
    if (label == "firstRun.afterConfigure" && holdNext.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  auto held = std::async(std::launch::async, [&] {
    return coordinator().switchOn(RecoveryChoice::acknowledgedRisk(), std::nullopt);
  });
  entered.get_future().wait();
  auto halted = std::async(std::launch::async, [&] { coordinator().haltSession(); });
  while (!coordinator().fence().gated()) std::this_thread::yield();
  clock_.advance(std::chrono::seconds(10));
  halted.get();
  EXPECT_EQ(coordinator().currentState(), of(Kind::off));

  release.set_value();
  EXPECT_EQ(held.get(), of(Kind::off)) << "the disowned run shows nothing of its own";
  EXPECT_FALSE(coordinator().hasSession());
  const auto refused =
      test::errorOf<CloudCoordinatorError>([&] { coordinator().syncNow(std::nullopt); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), CloudCoordinatorError::Kind::notRunning);
}

// An apply that failed while it installed an attachment leaves its file staged; the next cycle
// installs it, so that a later backup does not refuse the library until a relaunch.
TEST_F(CloudSyncMendsTest, ACycleInstallsAnAttachmentAFailedApplyLeftStaged) {
  bindNewAccount();
  insert("n1", "Scan");
  ASSERT_EQ(coordinator().start().kind(), Kind::upToDate);
  const std::string batch = "AAAAAAAA-0000-4000-8000-000000000001";
  exec("INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) "
       "VALUES (?, 'n1', 0, '[\"scan.bin\"]', '2026-01-01T00:00:00Z')",
       batch);
  const std::filesystem::path staged = paths_.attachmentsURL() / ".staging" / batch / "n1" / "scan.bin";
  std::filesystem::create_directories(staged.parent_path());
  writeFile(staged, "scan bytes");

  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(test::bytesOf(paths_.attachmentsURL() / "n1" / "scan.bin"), "scan bytes");
}

// An unlock that cannot finish yet, its note's journal still holding edits, costs that note
// alone: the cycle sends the other notes, and the cycle after the edits are saved finishes it.
TEST_F(CloudSyncMendsTest, AnUnlockThatCannotFinishYetHoldsNoCycleBack) {
  bindNewAccount();
  insert("n1", "Opened elsewhere");
  ASSERT_EQ(coordinator().start().kind(), Kind::upToDate);
  const std::filesystem::path journal = paths_.journalURL() / "n1.jsonl";
  std::filesystem::create_directories(journal.parent_path());
  writeFile(journal, "{\"edit\":\"not yet saved\"}\n");
  exec("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES('n1',0,'[]')");
  insert("n2", "Written meanwhile");

  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_TRUE(inCloud("n2"));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition"), 1);

  std::filesystem::remove(journal);
  EXPECT_EQ(coordinator().syncNow(std::nullopt).kind(), Kind::upToDate);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition"), 0);
}

// A record lost from iCloud without a tombstone is found missing by the next send of its entity;
// "Upload them again" sends it anew, and nothing of it stays waiting.
TEST_F(CloudSyncMendsTest, ARecordLostWithoutATombstoneIsSentAnewWhenUploadedAgain) {
  bindNewAccount();
  insert("n1", "Kept");
  ASSERT_EQ(coordinator().start().kind(), Kind::upToDate);
  ASSERT_TRUE(inCloud("n1"));
  cloud_.loseRecord("KivoNotes", "e.note.n1");
  exec("UPDATE note SET text='Kept, then edited' WHERE id='n1'");
  const CloudSyncState lost = coordinator().syncNow(std::nullopt);
  ASSERT_EQ(lost.kind(), Kind::itemsMissingInCloud);
  EXPECT_EQ(coordinator().restoreMissingItems().size(), 1u);
  const CloudSyncState again = coordinator().syncNow(std::nullopt);
  EXPECT_EQ(again.kind(), Kind::upToDate);
  EXPECT_TRUE(inCloud("n1"));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"), 0);
}

}  // namespace
}  // namespace kivo
