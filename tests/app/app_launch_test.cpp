/*
 * Runs what an application launch does on a library folder that an earlier run left in some state,
 * and checks the files, rows and log lines that result. Most tests build that state with the
 * fixture's first environment, then either destroy it and make another over the same folder or
 * call one launch step directly. The database, the journals and the quarantine folders below
 * paths_ carry the state across, while references obtained through env() end with the environment
 * they came from. The tests on the sync block and on file grouping need no library and call static
 * functions or constructors alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "db/store_error.h"
#include "foundation/log.h"
#include "quarantine/journal_quarantine.h"
#include "recovery/journal_variant_recovery.h"
#include "session/note_session_registry.h"
#include "session/note_store_session_store.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using Block = AppEnvironment::JournalRecoverySyncBlock;
using KeyState = JournalRecoveryCoordinator::KeyState;

// Lines at any level that contain `text`.
std::size_t mentions(const ScopedLogCapture& log, const std::string& text) {
  // The comparison adds 0 or 1, so an entry that holds the text twice counts once.
  std::size_t count = 0;
  for (const auto& entry : log.entries()) count += entry.message.find(text) != std::string::npos;
  return count;
}

// The constructor makes the first environment, so a test body can insert notes at once and calls
// relaunch() when the launch work has to run over what it left behind.
class LaunchTest : public EnvironmentTest {
 protected:
  LaunchTest() { make(); }
  AppEnvironment& env() { return *environment_; }

  // Leaves the note's journal holding `typed` past its stored text, as a session that died
  // before its commit does.
  void leaveJournal(const std::string& id, const std::string& typed) {
    // Opened on the store directly and not through env().openSession(), so the environment does
    // not count this session as an editor's. It goes out of scope without a flush, which leaves
    // the typed words in the journal and the old text in the note row.
    auto session =
        NoteSession::open(sessionOptions(id, std::make_shared<NoteStoreSessionStore>(env().store()),
                                         paths_.journalURL(), clock_, main_));
    type(*session, typed);
  }
  fs::path journalOf(const std::string& id) const { return paths_.journalURL() / (id + ".jsonl"); }
  std::int64_t revisionOf(const std::string& id) {
    // A missing row reads as -1, so callers can compare plain numbers.
    return scalar<std::int64_t>(env().database(), "SELECT revision FROM note WHERE id = ?", id)
        .value_or(-1);
  }
  void relaunch() {
    // The old environment has to be gone before make() runs. Otherwise the new one would be built
    // over a library that the old one still held open, which is not what a launch after a crash
    // finds.
    environment_.reset();
    make(/*createsLibraryFolder=*/false);
  }
  fs::path quarantineRoot() const { return paths_.root / "Recovery" / "Quarantine"; }
  static std::set<fs::path> foldersIn(const fs::path& folder) {
    std::set<fs::path> folders;
    std::error_code error;
    // The error_code forms turn a missing folder into an empty set instead of an exception. That
    // matters for the quarantine folder, which need not exist before the first move.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      folders.insert(it->path());
    return folders;
  }
};

TEST_F(LaunchTest, AStagedBatchLeftByACrashIsInstalledAtTheNextLaunch) {
  // The crash is acted out by hand: a staging_batch row names photo.png, and the file still waits
  // in the staging folder. The launch has to bring the file to the note's own folder and remove
  // the row.
  const std::string id = insert("note with a picture");
  const std::string batch = "AAAAAAAA-0000-4000-8000-000000000001";
  env().database().write([&](Connection& c) {
    c.execute(
        "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) "
        "VALUES (?, ?, 0, ?, ?)",
        batch, id, R"(["photo.png"])", clock_.now());
  });
  // The path below .staging is the batch id, the note id and the filename, which are the values in
  // the row above. Row and file have to agree for the batch to be installed.
  putBytes(paths_.attachmentsURL() / ".staging" / batch / id / "photo.png", "png bytes");

  ScopedLogCapture log;
  relaunch();
  EXPECT_EQ(bytesOf(paths_.attachmentsURL() / id / "photo.png"), "png bytes");
  EXPECT_EQ(scalar<std::int64_t>(env().database(), "SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(log.count(LogLevel::notice,
                      "attachment recovery: 1 installed, 0 discarded, 0 skipped (locked), 0 "
                      "renames and 0 copies failed"),
            1u);

  // With nothing left to repair, nothing is said.
  ScopedLogCapture quiet;
  relaunch();
  EXPECT_EQ(mentions(quiet, "attachment recovery"), 0u);
}

TEST_F(LaunchTest, APlainCopyLeftByACutShortSyncComparisonIsRemovedAtTheNextLaunch) {
  const fs::path leftover =
      paths_.root / "PrivacyCompare" / "privacy-compare-AAAAAAAA-0000-4000-8000-000000000001.mch";
  putBytes(leftover, "the unlocked text of a locked file");
  relaunch();
  // symlink_status() does not follow links, so even a dangling link at this name would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
}

TEST_F(LaunchTest, LeftoverRecordingsAreLookedForOnceInTheRecordingsFolder) {
  // The launch under test is the one the fixture's constructor ran, so no relaunch is needed here.
  // A second one would start a new count.
  EXPECT_EQ(env().voiceRecordings().runs, 1);
  EXPECT_EQ(env().voiceRecordings().lastFolder, paths_.recordingsURL());
}

TEST_F(LaunchTest, TheSweepAfterLaunchRemovesFilesNoNoteNames) {
  const std::string id = insert("no link in here");
  const fs::path stray = paths_.attachmentsURL() / id / "stray.txt";
  putBytes(stray, "stray");
  // Older than the grace a file just written gets.
  fs::last_write_time(stray, fs::file_time_type::clock::now() - std::chrono::hours(48));
  ScopedLogCapture log;
  // The result is the number of files removed. The second call below finds nothing, returns 0 and
  // adds no line, so the log still holds a single "launch: " entry.
  EXPECT_EQ(AppEnvironment::removeUnreferencedAttachments(env().store()), 1u);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(log.count(LogLevel::notice, "launch: 1 unreferenced attachment file(s) removed"), 1u);
  EXPECT_EQ(AppEnvironment::removeUnreferencedAttachments(env().store()), 0u);
  EXPECT_EQ(mentions(log, "launch: "), 1u);
}

TEST_F(LaunchTest, TheLaunchReplayCommitsOnlyTheJournalsItOwns) {
  const std::string plain = insert("plain");
  const std::string locked = insert("locked");
  const std::string open = insert("open");
  const std::string empty = insert("empty");
  leaveJournal(plain, " typed before the crash");
  leaveJournal(locked, " sealed later");
  // The flag is set by a bare UPDATE after the journal was written, so the stored text and the
  // journal stay as they were. The flag alone decides which replay pass takes the note.
  exec(env().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", locked);
  putBytes(journalOf(empty), "");
  putBytes(paths_.journalURL() / (plain + ".jsonl.unreplayed"), "set aside earlier");
  // Both values are taken before the relaunch. They let the checks below show exactly one commit
  // for the plain note, revision + 1, and a locked note's journal that is the same byte for byte.
  const std::int64_t plainRevision = revisionOf(plain);
  const std::string lockedJournal = bytesOf(journalOf(locked));

  ScopedLogCapture log;
  relaunch();
  EXPECT_EQ(storedText(plain), "plain typed before the crash");
  EXPECT_EQ(revisionOf(plain), plainRevision + 1);
  // A replayed journal is emptied and not deleted: file_size() would throw if the file were gone.
  EXPECT_EQ(fs::file_size(journalOf(plain)), 0u);
  // A locked note waits for its own pass; an empty journal is nothing to replay.
  EXPECT_EQ(bytesOf(journalOf(locked)), lockedJournal);
  EXPECT_EQ(storedText(locked), "locked");
  EXPECT_EQ(bytesOf(journalOf(empty)), "");
  EXPECT_TRUE(env().existingReplayFailureIDs().empty());
  EXPECT_EQ(log.count(LogLevel::error, "journal replay"), 0u);
  // The file set aside is never replayed, and was there before this replay.
  EXPECT_EQ(env().unreplayedJournalFiles(),
            std::vector<fs::path>{paths_.journalURL() / (plain + ".jsonl.unreplayed")});
  EXPECT_TRUE(env().journalsMovedAsideAtLaunch().empty());
  expectNoSessions();

  // A note open in an editor keeps its journal for its own session.
  auto session = env().openSession(open);
  type(*session, " still typing");
  const std::string openJournal = bytesOf(journalOf(open));
  env().replayJournals(/*lockedOnly=*/false);
  EXPECT_EQ(storedText(open), "open");
  EXPECT_EQ(bytesOf(journalOf(open)), openJournal);
  // No replay session stays registered anywhere.
  EXPECT_EQ(NoteSessionRegistry::liveNoteIDs(paths_.journalURL()), std::set<std::string>{open});
  // The one session and the one listener of each kind belong to the editor's session opened above.
  // A replay that left its own session or listeners behind would raise these counts.
  EXPECT_EQ(env().sessionCount(), 1u);
  EXPECT_EQ(env().conflictListenerCount(), 1u);
  EXPECT_EQ(env().activityListenerCount(), 1u);
  EXPECT_EQ(env().keyedSessionCount(), 0u);

  // The locked pass without the notes key fails for the locked note, keeps its journal and
  // says so by code only; a later successful replay clears the record.
  env().replayJournals(/*lockedOnly=*/true);
  EXPECT_EQ(env().existingReplayFailureIDs(), std::set<std::string>{locked});
  EXPECT_EQ(bytesOf(journalOf(locked)), lockedJournal);
  EXPECT_EQ(log.count(LogLevel::error, "journal replay of note " + locked + " failed: "), 1u);
  // Searched at every log level, so the typed words may not turn up in a lesser message either.
  EXPECT_EQ(mentions(log, "sealed later"), 0u);
  EXPECT_EQ(env().keyedSessionCount(), 0u);

  // Clearing the flag moves the note to the unlocked pass, which needs no notes key. The journal
  // kept through the failure then turns "locked" into "locked sealed later".
  exec(env().database(), "UPDATE note SET isLocked = 0 WHERE id = ?", locked);
  env().replayJournals(/*lockedOnly=*/false);
  EXPECT_TRUE(env().existingReplayFailureIDs().empty());
  EXPECT_EQ(storedText(locked), "locked sealed later");
}

TEST_F(LaunchTest, AFailedCommitKeepsTheJournalAndIsLoggedByCodeOnly) {
  const std::string id = insert("words");
  leaveJournal(id, " more words");
  const std::string journal = bytesOf(journalOf(id));
  // The trigger makes an update of the text column fail, and its message repeats the typed words.
  // SQLite hands that message on as the error text, so a log line that printed the error text and
  // not just its code would contain "more words" and fail the check below.
  exec(env().database(),
       "CREATE TRIGGER refuse BEFORE UPDATE OF text ON note "
       "BEGIN SELECT RAISE(ABORT, 'disk full of more words'); END");

  ScopedLogCapture log;
  env().replayJournals(/*lockedOnly=*/false);
  EXPECT_EQ(env().existingReplayFailureIDs(), std::set<std::string>{id});
  EXPECT_EQ(bytesOf(journalOf(id)), journal);
  EXPECT_EQ(storedText(id), "words");
  EXPECT_EQ(log.count(LogLevel::error, "journal replay of note " + id + " failed: "), 1u);
  EXPECT_EQ(mentions(log, "more words"), 0u);
  // A failed replay has to give up its session just as a successful one does.
  expectNoSessions();
}

TEST_F(LaunchTest, ConfirmedQuarantineMovesAreFinishedOnlyWithoutOpenSessions) {
  const std::string orphan = "0190aaaa-0000-7000-8000-0000000000a1";
  const std::vector<std::string> names = {orphan + ".base", orphan + ".jsonl"};
  putBytes(paths_.journalURL() / names[0], "base bytes");
  putBytes(paths_.journalURL() / names[1], "journal bytes");
  // confirm() without complete() leaves a move agreed but unfinished: its folder has no .completed
  // marker yet. This is the move that finishConfirmedQuarantineMoves() has to finish once no
  // session is open.
  const auto confirmation =
      JournalQuarantine::confirm(JournalQuarantine::planVariant(paths_.root, names));
  // Two folders that must be left alone: one completed, one that is no move at all.
  putBytes(quarantineRoot() / "20261201T000000Z-0000000a" / ".confirmation.json", "not json");
  // The marker has to outweigh the unreadable receipt beside it. The same "not json" without a
  // marker makes the finish fail, as the next test shows, so the successful call below proves that
  // completed folders are passed over.
  putBytes(quarantineRoot() / "20261201T000000Z-0000000a" / ".completed", "complete-v1");
  putBytes(quarantineRoot() / "20261201T000000Z-0000000b" / "stray", "stray");

  // While any session is open nothing moves and no marker goes.
  auto session = env().openSession(insert("open"));
  // An open session makes the call throw as long as a confirmed move is waiting. The kind is
  // checked too, because a failure for another reason would not show that the session was the
  // obstacle.
  const auto failure =
      errorOf<JournalVariantRecovery::Failure>([&] { env().finishConfirmedQuarantineMoves(); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), JournalVariantRecovery::Failure::Kind::unavailable);
  EXPECT_FALSE(fs::exists(confirmation.directory / ".completed"));
  // The environment must no longer hold the session before the next call, which would otherwise be
  // refused in the same way.
  env().closeSession(session, true);
  env().forgetSession(*session);

  env().finishConfirmedQuarantineMoves();
  EXPECT_EQ(bytesOf(confirmation.directory / ".completed"), "complete-v1");
  EXPECT_EQ(bytesOf(confirmation.directory / names[1]), "journal bytes");
  EXPECT_FALSE(fs::exists(paths_.journalURL() / names[1]));
  EXPECT_EQ(bytesOf(quarantineRoot() / "20261201T000000Z-0000000a" / ".confirmation.json"),
            "not json");
  EXPECT_EQ(bytesOf(quarantineRoot() / "20261201T000000Z-0000000b" / "stray"), "stray");
}

TEST_F(LaunchTest, AMoveThatCannotFinishIsReportedAndTheReplayGoesOn) {
  const std::string id = insert("text");
  leaveJournal(id, " and more");
  // A receipt that cannot be read, with no .completed marker beside it, stands for a move that can
  // be neither finished nor skipped.
  putBytes(quarantineRoot() / "20261201T000000Z-0000000c" / ".confirmation.json", "not json");

  ScopedLogCapture log;
  env().replayJournals(/*lockedOnly=*/false);
  // replayJournals() turns the failed finish into a notice instead of throwing. One damaged
  // quarantine folder therefore does not keep other notes from getting their text back.
  EXPECT_EQ(log.count(LogLevel::notice, "A confirmed recovery file move needs to finish"), 1u);
  EXPECT_EQ(storedText(id), "text and more");
  // Nothing was deleted.
  EXPECT_EQ(bytesOf(quarantineRoot() / "20261201T000000Z-0000000c" / ".confirmation.json"),
            "not json");
}

TEST_F(LaunchTest, AnOpenEditorIsNoObstacleWhenNoMoveIsLeftToFinish) {
  auto session = env().openSession(insert("open in an editor"));
  // Confirms and completes in one go, so the folder ends up with its marker and a later pass has
  // nothing left to do.
  const auto moveAsideFinished = [&](const std::string& orphan) {
    const std::vector<std::string> names = {orphan + ".base", orphan + ".jsonl"};
    for (const auto& name : names) putBytes(paths_.journalURL() / name, "bytes of " + name);
    JournalQuarantine::complete(
        JournalQuarantine::confirm(JournalQuarantine::planVariant(paths_.root, names)));
  };
  // What an ordinary library holds, one after the other: no quarantine at all, a finished move,
  // a folder a crash left before its receipt was written.
  const std::pair<const char*, std::function<void()>> states[] = {
      {"no quarantine", [] {}},
      {"a finished move", [&] { moveAsideFinished("0190aaaa-0000-7000-8000-0000000000b1"); }},
      {"a folder without a receipt",
       [&] { fs::create_directories(quarantineRoot() / "20261201T000000Z-0000000d"); }},
  };
  // The states pile up, because each round adds to the library of the one before: in the third,
  // the finished move of the second is still there.
  for (const auto& [state, leave] : states) {
    SCOPED_TRACE(state);
    leave();
    // The editor's session stays open through all rounds. With an unfinished move this call would
    // throw, so passing here shows that pending moves are looked for before open sessions become a
    // reason to refuse.
    EXPECT_NO_THROW(env().finishConfirmedQuarantineMoves());
    ScopedLogCapture log;
    env().replayJournals(/*lockedOnly=*/false);
    EXPECT_EQ(mentions(log, "recovery file move"), 0u);
  }
  env().closeSession(session, true);
  env().forgetSession(*session);
}

TEST_F(LaunchTest, AMoveCutShortIsFinishedAtTheNextLaunchAndThenLeftAlone) {
  // Stops a move at the `occurrence`-th step named `stop`, as a crash there would; counts the
  // steps taken otherwise.
  struct Hook {
    std::string_view stop;
    // Counted from 1, because seen is raised before it is compared. The default of 0 can therefore
    // not match, and a Hook built without arguments stops nothing and just counts.
    int occurrence = 0;
    int seen = 0;
    int steps = 0;
    explicit Hook(std::string_view stop = {}, int occurrence = 0)
        : stop(stop), occurrence(occurrence) {
      JournalQuarantine::setStepHook([this](std::string_view step, const fs::path&) {
        ++steps;
        // seen grows only at steps named stop. With "moved" and 2, the first rename raises it to 1
        // and the move goes on; the second raises it to 2 and throws.
        if (step == this->stop && ++seen == this->occurrence) throw std::runtime_error("crash");
      });
    }
    // The installed hook points at this object, so it has to be removed before the object is gone,
    // or the next move would call into a destroyed Hook. It is set without a quarantine object, so
    // two Hooks must not be alive at once: the second would replace the first.
    ~Hook() { JournalQuarantine::setStepHook(nullptr); }
  };
  struct Crash {
    const char* after;
    std::string_view step;
    int occurrence;
  };
  // With two files to move, the rows cover a receipt with no file moved, one file on each side,
  // and both files moved with the marker still to come.
  const Crash crashes[] = {
      {"the receipt", "receipt", 1},
      {"the first rename", "moved", 1},
      {"the last rename, before the marker", "moved", 2},
  };
  int n = 0;
  for (const auto& crash : crashes) {
    SCOPED_TRACE(crash.after);
    // The number gives each round its own ids, ending in c1, c2 and c3, so its files do not meet
    // those an earlier round put in quarantine.
    const std::string orphan = "0190aaaa-0000-7000-8000-0000000000c" + std::to_string(++n);
    const std::vector<std::string> names = {orphan + ".base", orphan + ".jsonl"};
    for (const auto& name : names) putBytes(paths_.journalURL() / name, "bytes of " + name);
    // The exception keeps the result of confirm() from the test, and with it the folder's name.
    // The new folder is found as the difference between the listings before and after.
    const std::set<fs::path> before = foldersIn(quarantineRoot());
    {
      const Hook hook(crash.step, crash.occurrence);
      EXPECT_THROW(JournalQuarantine::complete(JournalQuarantine::confirm(
                       JournalQuarantine::planVariant(paths_.root, names))),
                   std::runtime_error);
    }
    std::set<fs::path> made = foldersIn(quarantineRoot());
    for (const auto& old : before) made.erase(old);
    ASSERT_EQ(made.size(), 1u);
    const fs::path folder = *made.begin();
    // Holds for all three rows: the receipt is there and the marker is not. Without this, the
    // relaunch would have no unfinished move to pick up and the round would prove nothing.
    ASSERT_TRUE(fs::exists(folder / ".confirmation.json"));
    ASSERT_FALSE(fs::exists(folder / ".completed"));

    // Stays active to the end of the round, so the last check on it covers the launch that
    // finishes the move, the replay with an editor open and the launch after that.
    ScopedLogCapture log;
    relaunch();
    EXPECT_EQ(bytesOf(folder / ".completed"), "complete-v1");
    for (const auto& name : names) {
      EXPECT_EQ(bytesOf(folder / name), "bytes of " + name);
      EXPECT_FALSE(fs::exists(paths_.journalURL() / name));
    }
    // Finished, it is forgotten: neither an activation with an editor open nor the next launch
    // says or moves anything.
    auto session = env().openSession(insert("open in an editor"));
    env().replayJournals(/*lockedOnly=*/false);
    env().closeSession(session, true);
    env().forgetSession(*session);
    // Installed before the relaunch so that it sees each step of that launch. Zero steps means
    // that no move was even begun, which unchanged files alone would not show.
    const Hook counting;
    relaunch();
    EXPECT_EQ(counting.steps, 0);
    EXPECT_EQ(mentions(log, "recovery file move"), 0u);
    EXPECT_EQ(bytesOf(folder / ".completed"), "complete-v1");
  }
}

TEST_F(LaunchTest, ARecoveryRunKeepsItsLastReportWhenTheNextOneFails) {
  const std::string id = insert("orphan text");
  leaveJournal(id, " typed");
  // With the row deleted, its journal belongs to no note. The text expected below, "orphan text
  // typed", must then come from what the journal folder holds and not from the database.
  exec(env().database(), "DELETE FROM note WHERE id = ?", id);

  env().runJournalRecovery();
  ASSERT_EQ(env().recoveredSingleJournals().size(), 1u);
  EXPECT_EQ(env().recoveredSingleJournals()[0].sourceID, id);
  EXPECT_EQ(env().recoveredSingleJournals()[0].suffix, "");
  EXPECT_EQ(env().recoveredSingleJournals()[0].note.text, "orphan text typed");
  EXPECT_FALSE(env().journalRecoveryUncommitted());
  EXPECT_FALSE(env().journalRecoverySyncBlock());

  // The journal folder can no longer be scanned.
  fs::rename(paths_.journalURL(), paths_.root / "Journal.away");
  putBytes(paths_.journalURL(), "a file where the folder was");
  ScopedLogCapture log;
  env().runJournalRecovery();
  EXPECT_EQ(log.count(LogLevel::error, "journal recovery could not run: "), 1u);
  ASSERT_EQ(env().recoveredSingleJournals().size(), 1u);
  EXPECT_EQ(env().recoveredSingleJournals()[0].sourceID, id);
  // The failed run leaves the earlier report in place but raises the uncommitted flag. With no key
  // state to decide first, that flag is what blocks sync below.
  EXPECT_TRUE(env().journalRecoveryUncommitted());
  ASSERT_TRUE(env().journalRecoverySyncBlock());
  EXPECT_EQ(env().journalRecoverySyncBlock()->kind(), Block::Kind::uncommitted);
}

TEST(JournalRecoverySyncBlockTest, TheKeyStateDecidesBeforeTheUncommittedFlag) {
  struct Case {
    std::optional<KeyState> keyState;
    bool uncommitted;
    // Empty when sync may go on.
    std::optional<Block::Kind> block;
  };
  const Case cases[] = {
      {KeyState::unlockRequired, false, Block::Kind::unlockRequired},
      {KeyState::unlockRequired, true, Block::Kind::unlockRequired},
      {KeyState::waitingForSyncKey, true, Block::Kind::waitingForSyncKey},
      {std::nullopt, true, Block::Kind::uncommitted},
      {std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto block = Block::decide(c.keyState, c.uncommitted);
    // kind() may be read only when there is a block, so the absence of one is turned into an empty
    // optional that the table can state as well.
    EXPECT_EQ(block ? std::optional(block->kind()) : std::nullopt, c.block);
  }
  // what() carries the whole sentence, so a change of wording has to be made here too.
  EXPECT_STREQ(Block(Block::Kind::unlockRequired).what(),
               "Some recovered edits need your notes password. Unlock your notes, then sync "
               "again.");
  EXPECT_STREQ(Block(Block::Kind::waitingForSyncKey).what(),
               "Some recovered edits are waiting for the notes key from another device. Enter "
               "your notes password in Sync settings.");
  EXPECT_STREQ(Block(Block::Kind::uncommitted).what(),
               "Some edits could not be recovered yet. See Settings \u25B8 Advanced; sync resumes "
               "once they are saved.");
}

TEST(QuarantineFileGroupsTest, JournalAndBaseOfANoteFormOneGroup) {
  using Groups = std::map<std::string, std::vector<std::string>>;
  // In these names the group is what stands before the first dot. "a.jsonl.unreplayed.2" therefore
  // joins "a" although another note's file comes between, and "c.base.jsonl" belongs to "c", not
  // to "c.base".
  EXPECT_EQ(AppEnvironment::groupQuarantineFiles({"a.base", "a.jsonl", "b.jsonl.unreplayed",
                                                  "a.jsonl.unreplayed.2", "c.base.jsonl"}),
            (Groups{{"a", {"a.base", "a.jsonl", "a.jsonl.unreplayed.2"}},
                    {"b", {"b.jsonl.unreplayed"}},
                    {"c", {"c.base.jsonl"}}}));
}

}  // namespace
}  // namespace kivo::test
