#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "backup/backup_error.h"
#include "recovery/journal_variant_recovery.h"
#include "session/note_store_session_store.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using Failure = JournalVariantRecovery::Failure;

// The review acts on what recovery published: a note recovered from the journal of a note
// that is gone, a damaged marker that can be moved aside.
class RecoveryReviewTest : public EnvironmentTest {
 protected:
  RecoveryReviewTest() { make(); }
  AppEnvironment& env() { return *environment_; }

  // A note whose row vanished after its session typed into the journal, recovered.
  JournalRecoveryCoordinator::Single orphan() {
    const std::string id = insert("orphan text");
    auto session =
        NoteSession::open(sessionOptions(id, std::make_shared<NoteStoreSessionStore>(env().store()),
                                         paths_.journalURL(), clock_, main_));
    type(*session, " typed");
    session.reset();
    exec(env().database(), "DELETE FROM note WHERE id = ?", id);
    env().runJournalRecovery();
    EXPECT_EQ(env().recoveredSingleJournals().size(), 1u);
    return env().recoveredSingleJournals().at(0);
  }
  fs::path journalOf(const std::string& id) const { return paths_.journalURL() / (id + ".jsonl"); }
  void putBackRow(const std::string& id) {
    env().database().write([&](Connection& c) {
      return NoteRows::insertNote(c, id, "back again", clock_.now(), std::nullopt);
    });
  }
  static bool refusedAsChanged(const std::function<void()>& action) {
    const auto failure = errorOf<Failure>(action);
    return failure && failure->kind() == Failure::Kind::changed;
  }
};

TEST_F(RecoveryReviewTest, RetiringARecoveredJournalIsRefusedWhileItsSourceIsOpenOrBackAgain) {
  const auto item = orphan();
  ASSERT_TRUE(fs::exists(journalOf(item.sourceID)));

  // The note came back and an editor opened it; then it vanished again under the session.
  putBackRow(item.sourceID);
  auto session = env().openSession(item.sourceID);
  exec(env().database(), "DELETE FROM note WHERE id = ?", item.sourceID);
  EXPECT_TRUE(refusedAsChanged([&] { env().retireRecoveredJournal(item); }));
  EXPECT_TRUE(fs::exists(journalOf(item.sourceID)));
  env().discardSession(session);
  session.reset();

  // The note is in the library again.
  putBackRow(item.sourceID);
  EXPECT_TRUE(refusedAsChanged([&] { env().retireRecoveredJournal(item); }));
  EXPECT_TRUE(fs::exists(journalOf(item.sourceID)));

  // What the user saw is no longer what recovery found.
  exec(env().database(), "DELETE FROM note WHERE id = ?", item.sourceID);
  auto other = item;
  other.suffix = ".1";
  EXPECT_TRUE(refusedAsChanged([&] { env().retireRecoveredJournal(other); }));
}

TEST_F(RecoveryReviewTest, KeepingARecoveredNoteRemovesItsJournalAndTheItemLeavesTheReview) {
  const auto item = orphan();
  env().retireRecoveredJournal(item);
  EXPECT_FALSE(fs::exists(journalOf(item.sourceID)));
  EXPECT_EQ(storedText(item.note.id), "orphan text typed");
  EXPECT_TRUE(env().recoveredSingleJournals().empty());
}

TEST_F(RecoveryReviewTest, KeepingANoteTheUserAlreadyDeletedRetiresNothingAndFailsNothing) {
  const auto item = orphan();
  exec(env().database(), "DELETE FROM note WHERE id = ?", item.note.id);
  env().retireRecoveredJournal(item);
  EXPECT_TRUE(fs::exists(journalOf(item.sourceID))) << "the pair waits for the next recovery";
}

TEST_F(RecoveryReviewTest, RevealingPostsTheRecoveredNoteOnlyWhileItIsListedAndAlive) {
  const auto item = orphan();
  std::vector<std::string> revealed;
  env().onRevealRecoveredNote = [&](const std::string& id) { revealed.push_back(id); };
  env().revealRecoveredNote(item);
  EXPECT_EQ(revealed, std::vector<std::string>{item.note.id});

  auto unlisted = item;
  unlisted.sourceID = "0190a1b2-c3d4-7e5f-8a9b-0000000000ff";
  EXPECT_TRUE(refusedAsChanged([&] { env().revealRecoveredNote(unlisted); }));
  exec(env().database(), "DELETE FROM note WHERE id = ?", item.note.id);
  EXPECT_TRUE(refusedAsChanged([&] { env().revealRecoveredNote(item); }));
  EXPECT_EQ(revealed.size(), 1u);
}

TEST_F(RecoveryReviewTest, AMarkerPlanMovesTheMarkerIntoANewQuarantineFolder) {
  const std::string marker = ".retirement-" + std::string(64, 'c') + ".json";
  putBytes(paths_.journalURL() / marker, "{damaged");
  env().runJournalRecovery();
  ASSERT_EQ(env().markerMoveNames(), std::vector<std::string>{marker});

  EXPECT_TRUE(refusedAsChanged([&] { env().planMarkerMove(".retirement-other.json"); }));
  const auto plan = env().planMarkerMove(marker);
  EXPECT_EQ(plan.noteId, marker);
  EXPECT_EQ(plan.files, std::vector<std::string>{marker});
  EXPECT_FALSE(plan.includesUnavailableKeyFiles);

  const fs::path folder = env().quarantineJournalFiles(plan);
  EXPECT_EQ(folder.parent_path(), paths_.root / "Recovery" / "Quarantine");
  EXPECT_EQ(bytesOf(folder / marker), "{damaged");
  EXPECT_FALSE(fs::exists(paths_.journalURL() / marker));
  EXPECT_TRUE(env().markerMoveNames().empty());
  // Carried out once: the same plan again finds nothing current.
  EXPECT_TRUE(refusedAsChanged([&] { env().quarantineJournalFiles(plan); }));
}

TEST_F(RecoveryReviewTest, VariantActionsRefuseGroupsAndFilesRecoveryDidNotPublish) {
  const std::string id = insert("text");
  EXPECT_TRUE(refusedAsChanged([&] { env().planVariantQuarantine(id); }));
  JournalRecoveryCoordinator::Variants group;
  group.sourceID = id;
  EXPECT_TRUE(refusedAsChanged([&] { env().retireRecoveredVariants(group); }));
  auto session = env().openSession(id);
  EXPECT_TRUE(refusedAsChanged([&] { env().planVariantQuarantine(id); }));
  EXPECT_TRUE(refusedAsChanged([&] { env().retireRecoveredVariants(group); }));
  env().closeSession(session, true);
}

TEST_F(RecoveryReviewTest, APasswordResetWhileVoiceCaptureIsBusyIsRefusedAndDiscardsNothing) {
  const auto item = orphan();
  env().setVoiceCaptureBusy([] { return true; });
  MissingJournalRecovery::ResetDiscardPlan plan;
  const auto error = errorOf<BackupError>([&] { env().prepareNotePasswordReset(plan); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BackupError::Kind::pendingFiles);
  EXPECT_STREQ(error->what(),
               "Attachment files are still being saved or recovered. Try again when they finish.");
  EXPECT_TRUE(fs::exists(journalOf(item.sourceID)));
}

TEST(JournalFilesByNoteTest, ANotesJournalItsBaseAndItsUnreplayedJournalGoTogether) {
  const std::string a = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
  const std::string b = "0190a1b2-c3d4-7e5f-8a9b-000000000002";
  const auto groups = AppEnvironment::journalFilesByNote(
      {a + ".jsonl", b + ".base.1", a + ".base", a + ".jsonl.unreplayed", b + ".jsonl.1"});
  const std::map<std::string, std::vector<std::string>> expected{
      {a, {a + ".jsonl", a + ".base", a + ".jsonl.unreplayed"}},
      {b, {b + ".base.1", b + ".jsonl.1"}}};
  EXPECT_EQ(groups, expected);
}

}  // namespace
}  // namespace kivo::test
