/*
 * Runs the recovery coordinator over a journal folder arranged file by file and checks the report
 * that comes back. Each test puts rows and files in place through the fixture, calls run, and
 * compares the report with the files still on disk. The report is mostly a plan: a recovered pair
 * and a marker due to be moved are both still in the folder afterwards. The deletion seen here is
 * that of abort markers whose files are gone.
 */
#include "quarantine/journal_recovery_coordinator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/database_error.h"
#include "quarantine/quarantine_fixture.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

using Coordinator = JournalRecoveryCoordinator;
using KeyState = Coordinator::KeyState;
using Blocker = JournalRecoveryScan::Blocker;

// Supplies the fixture's store and defaults for the plainest run: no failed replays, no access to
// locked notes, no live session, and sealed files kept out of the quarantine queue.
class CoordinatorTest : public QuarantineTest {
 public:
  std::string n = kNote;
  Coordinator::Report run(const std::set<std::string>& replayFailures = {},
                          const LockedNoteAccess* access = nullptr,
                          const std::set<std::string>& live = {}, bool allowSealed = false) {
    // Here live comes before replayFailures, the reverse of this helper's own parameters. Both are
    // sets of strings, so swapping them would still compile.
    return Coordinator::run(store_, access, live, replayFailures, allowSealed);
  }
};

TEST_F(CoordinatorTest, AnEmptyFolderGivesAnEmptyReport) {
  const auto report = run();
  EXPECT_TRUE(report.singles.empty());
  EXPECT_TRUE(report.variants.empty());
  EXPECT_TRUE(report.quarantineFiles.empty());
  EXPECT_TRUE(report.failedSourceIDs.empty());
  EXPECT_TRUE(report.markerMoves.empty());
  // An empty optional means that no key is needed; there is no separate state for it.
  EXPECT_FALSE(report.keyState);
  EXPECT_FALSE(report.hasUncommittedRecovery || report.cleanupPending ||
               report.variantMarkerNeedsAttention);
}

TEST_F(CoordinatorTest, AMissingNotesPairIsRecoveredIntoOneSingle) {
  putPlainPair(n, ".unreplayed");
  const auto report = run();
  ASSERT_EQ(report.singles.size(), 1u);
  EXPECT_EQ(report.singles[0].sourceID, n);
  EXPECT_EQ(report.singles[0].suffix, ".unreplayed");
  // The base holds "aaaa" and the journal inserts "X", so "Xaaaa" shows that the journal was
  // replayed onto its base.
  EXPECT_EQ(report.singles[0].note.text, "Xaaaa");
  EXPECT_TRUE(report.quarantineFiles.empty());
  EXPECT_FALSE(report.hasUncommittedRecovery);
  EXPECT_TRUE(exists(n + ".jsonl.unreplayed")) << "files go only when the recovery is kept";
}

TEST_F(CoordinatorTest, AnEarlierReplayFailureWithADamagedPairIsQueuedForTheQuarantine) {
  insert(n, "text");
  putBase(n + ".base", "aaaa");
  put(n + ".jsonl", "{cut");
  // The id comes in as a replay failure and the journal is cut short, so both files of the pair
  // are queued, although the base alone still decodes.
  const auto report = run({n});
  EXPECT_EQ(report.quarantineFiles, (std::vector<std::string>{n + ".base", n + ".jsonl"}));
  EXPECT_TRUE(report.hasUncommittedRecovery);
  EXPECT_TRUE(report.cleanupPending);
  // A note whose files are queued is not listed as failed as well.
  EXPECT_TRUE(report.failedSourceIDs.empty());

  // With a live session the note is only listed as failed, once.
  const auto busy = run({n}, nullptr, {n});
  EXPECT_EQ(busy.failedSourceIDs, std::vector<std::string>{n});
  EXPECT_TRUE(busy.quarantineFiles.empty());
  EXPECT_TRUE(busy.hasUncommittedRecovery && busy.cleanupPending);

  // Files already gone add nothing.
  std::filesystem::remove(file(n + ".base"));
  std::filesystem::remove(file(n + ".jsonl"));
  // The id is still passed as a failure, which shows that the flags depend on files being there
  // and not on the id alone.
  const auto gone = run({n});
  EXPECT_TRUE(gone.quarantineFiles.empty());
  EXPECT_FALSE(gone.hasUncommittedRecovery || gone.cleanupPending);
}

TEST_F(CoordinatorTest, UnlockRequiredOutranksWaitingForTheSyncKeyInEitherOrder) {
  const std::vector<Blocker> waiting = {Blocker::waitingForSyncKey};
  const std::vector<Blocker> unlock = {Blocker::activeSession, Blocker::unlockRequired};
  // Folding the blockers in both orders shows that the stronger state replaces the weaker one and
  // is not replaced by it in turn.
  for (const auto& order : {std::vector{waiting, unlock}, std::vector{unlock, waiting}}) {
    std::optional<KeyState> state;
    for (const auto& blockers : order) state = Coordinator::keyStateAfter(state, blockers);
    EXPECT_EQ(state, KeyState::unlockRequired);
  }
  EXPECT_EQ(Coordinator::keyStateAfter(std::nullopt, waiting), KeyState::waitingForSyncKey);
  // A blocker that has nothing to do with keys leaves the state empty.
  EXPECT_EQ(Coordinator::keyStateAfter(std::nullopt, {Blocker::ambiguous}), std::nullopt);
}

TEST_F(CoordinatorTest, AMissingPairWhileLockedWaitsForUnlocking) {
  unlockedAccess();  // stores a notes password
  putPlainPair(n);
  // The pair is plain, yet it waits: a notes password is stored and this run is given no access.
  const auto report = run();
  EXPECT_TRUE(report.singles.empty());
  EXPECT_EQ(report.keyState, KeyState::unlockRequired);
  EXPECT_TRUE(report.hasUncommittedRecovery);
}

TEST_F(CoordinatorTest, SealedJournalsWithoutTheirKeyAreQueuedOnlyWhenAllowed) {
  // A lock in progress: the key may still arrive through sync.
  insert("0190a8c0-0000-7000-8000-0000000000bb", "locking");
  exec("INSERT INTO privacy_transition(noteId, targetLocked, filenames) VALUES(?, 1, '[]')",
       std::string("0190a8c0-0000-7000-8000-0000000000bb"));
  put(n + ".base", "MJB1:sealed");
  put(n + ".jsonl", "MJE1:one\nMJE1:two\n");
  const auto allowed = run({}, nullptr, {}, true);
  EXPECT_EQ(allowed.quarantineFiles, (std::vector<std::string>{n + ".base", n + ".jsonl"}));
  // The same files stand in both lists, so the queue can be told apart by cause: these are there
  // for want of a key.
  EXPECT_EQ(allowed.keyUnavailableFiles, allowed.quarantineFiles);
  EXPECT_EQ(allowed.keyState, KeyState::waitingForSyncKey);
  EXPECT_TRUE(allowed.hasUncommittedRecovery);

  const auto refused = run({}, nullptr, {}, false);
  EXPECT_TRUE(refused.quarantineFiles.empty());
  EXPECT_EQ(refused.keyState, KeyState::waitingForSyncKey);

  // A plain line after a sealed one makes the journal mixed. It no longer counts as sealed
  // throughout, so nothing is queued even though sealed files are allowed.
  put(n + ".jsonl", "MJE1:one\n{\"plain\":1}\n");
  EXPECT_TRUE(run({}, nullptr, {}, true).quarantineFiles.empty());
}

TEST_F(CoordinatorTest, MarkersAreSettledMovedOrLeftAsTheyAre) {
  insert(n, "text");
  const std::string stray = ".retirement-" + std::string(64, 'c') + ".json";
  put(stray, "{damaged");
  const std::string aborted = JournalVariantRecovery::abortedMarkerURL(n, folder()).filename();
  put(aborted, JournalVariantRecovery::Aborted{n, {n + ".jsonl.unreplayed"}}.encode());
  // The abort marker of a note that is neither stored nor in the folder any more.
  const std::string gone = "0190aaaa-0000-7000-8000-0000000000b1";
  const std::string goneMarker =
      JournalVariantRecovery::abortedMarkerURL(gone, folder()).filename();
  put(goneMarker, JournalVariantRecovery::Aborted{gone, {gone + ".jsonl.unreplayed"}}.encode());
  const auto report = run();
  EXPECT_EQ(report.unassociatedMarkers, std::vector<std::string>{stray});
  // The stray marker's digest belongs to no note in the folder, so it is both reported as
  // unassociated and planned for a move. The last check shows that the run itself does not move
  // it.
  EXPECT_EQ(report.markerMoves, std::vector<std::string>{stray});
  EXPECT_FALSE(exists(aborted)) << "an abort marker whose files are gone is removed";
  EXPECT_FALSE(exists(goneMarker));
  EXPECT_TRUE(report.failedSourceIDs.empty());
  EXPECT_TRUE(exists(stray));
}

TEST_F(CoordinatorTest, ADamagedAbortMarkerOfAStoredNoteIsStillItsNotes) {
  insert(n, "text");
  const std::string aborted = JournalVariantRecovery::abortedMarkerURL(n, folder()).filename();
  put(aborted, "{damaged");
  const auto report = run();
  // The content cannot be decoded, but the marker's name is derived from the note's id, which is
  // enough to tie it to the stored note. It is kept and reported, not moved away as a stray.
  EXPECT_EQ(report.failedSourceIDs, std::vector<std::string>{n});
  EXPECT_TRUE(report.cleanupPending && report.variantMarkerNeedsAttention);
  EXPECT_TRUE(exists(aborted));
}

TEST_F(CoordinatorTest, AFailingReadOfTheNoteIdentifiersFailsTheRun) {
  // With the table renamed the query fails. The error has to reach the caller, because an empty
  // list of ids in its place would make stored notes look missing.
  exec("ALTER TABLE note RENAME TO note_elsewhere");
  const auto failed = errorOf<DatabaseError>([&] { run(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), SQLITE_ERROR);
  EXPECT_NE(std::string(failed->what()).find("no such table: note"), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
