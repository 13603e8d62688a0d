/*
 * Checks in which order EditJournal makes its file calls and what state it is left in when one
 * fails. ScriptedFileSystem passes calls on to real files, records each as an operation and a
 * name, and fails the next call of a kind named by failNext. A failed append is taken back by
 * cutting the file to its old length; if the cut fails too, the journal is poisoned until a reset
 * succeeds. The hooks faultInjector and beforeBaseWrite fail a step before it reaches the file
 * layer.
 */
#include <gtest/gtest.h>

#include "foundation/interactive_writes.h"
#include "foundation/log.h"
#include "journal/edit_journal.h"
#include "test_support/error_of.h"
#include "test_support/journal_test_support.h"
#include "test_support/scripted_file_system.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

// Journals are local to the test bodies and so are destroyed before files, which they call
// through.
class JournalDurabilityTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path folder = temp.path() / "Journal";
  ScriptedFileSystem files;
  fs::path file(const std::string& name) const { return folder / name; }
};

TEST_F(JournalDurabilityTest, SyncsEachStepBeforeTheNextCounts) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  // A new journal file is made durable in its folder before it is used.
  auto created = std::find(files.calls.begin(), files.calls.end(), "create n1.jsonl");
  // Guards the next line, which reads the call after the one found.
  ASSERT_NE(created, files.calls.end());
  EXPECT_EQ(*(created + 1), "syncDirectory Journal");

  files.calls.clear();
  journal.writeBase(JournalBase(1, "a"));
  // The remove clears a leftover from an earlier failure. The sync must precede the rename, or a
  // crash could leave the final name on incomplete content; the folder sync then makes the new
  // name itself durable.
  EXPECT_EQ(files.calls, (Calls{"remove n1.base.tmp", "create n1.base.tmp", "write n1.base.tmp",
                                "sync n1.base.tmp", "close n1.base.tmp", "rename n1.base.tmp",
                                "syncDirectory Journal"}));

  files.calls.clear();
  journal.append(insertion("t1", 0, "x", 1));
  // No folder sync here: the file's name is already durable, and an append changes just its
  // content.
  EXPECT_EQ(files.calls, (Calls{"seekToEnd n1.jsonl", "write n1.jsonl", "sync n1.jsonl"}));

  files.calls.clear();
  journal.reset();
  // The cut is synced before the base goes. A crash in between leaves an empty journal with a
  // stale base, which the next opening removes; the other order could leave entries without the
  // base they build on.
  EXPECT_EQ(files.calls, (Calls{"truncate n1.jsonl", "sync n1.jsonl", "remove n1.base"}));

  // Reopening an existing journal synchronises nothing.
  journal.close();
  files.calls.clear();
  EditJournal reopened(folder, "n1", std::nullopt, std::nullopt, files);
  // Searching for "sync" also catches "syncDirectory".
  for (const auto& call : files.calls) EXPECT_EQ(call.find("sync"), std::string::npos) << call;
}

TEST_F(JournalDurabilityTest, AFailedAppendLeavesTheFileAsItWas) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  journal.append(insertion("t1", 0, "x"));
  const std::string before = bytesOf(file("n1.jsonl"));

  // Failing at write leaves nothing to undo. Failing at synchronize comes when the line is already
  // in the file, so the append has to cut it off again. As that cut works, the journal is not
  // poisoned.
  for (auto failing : {JournalOperation::Kind::write, JournalOperation::Kind::synchronize}) {
    journal.faultInjector = [failing](const JournalOperation& operation, const JournalFileHandle&) {
      if (operation.kind == failing) throw std::runtime_error("injected");
    };
    EXPECT_THROW(journal.append(insertion("t2", 1, "y", 1)), std::runtime_error);
    EXPECT_EQ(bytesOf(file("n1.jsonl")), before);
    EXPECT_FALSE(journal.isPoisoned());
  }
  // The file layer failing the write itself, after the hook let it pass.
  journal.faultInjector = nullptr;
  files.failNext("write", ENOSPC);
  auto error = errorOf<FileError>([&] { journal.append(insertion("t2", 1, "y", 1)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOSPC);
  EXPECT_EQ(bytesOf(file("n1.jsonl")), before);
  EXPECT_EQ(journal.readEntries(), std::vector<JournalEntry>{insertion("t1", 0, "x")});
}

TEST_F(JournalDurabilityTest, AFailedRollbackPoisonsUntilReset) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  journal.writeBase(JournalBase(1, ""));
  journal.append(insertion("t1", 0, "x"));
  const std::string before = bytesOf(file("n1.jsonl"));

  ScopedLogCapture log;
  // The sync fails after the line is written, and then the truncate of the rollback fails as well.
  // The caller must get the sync error, since that one says why the edit was refused.
  files.failNext("sync", EIO);
  files.failNext("truncate", EROFS);
  auto error = errorOf<FileError>([&] { journal.append(insertion("t2", 1, "y", 1)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "sync");  // the append's own failure, not the rollback's
  EXPECT_TRUE(journal.isPoisoned());
  // The file is still longer than before, because the cut did not happen.
  EXPECT_GT(bytesOf(file("n1.jsonl")).size(), before.size());
  EXPECT_EQ(log.count(LogLevel::fault, "journal n1.jsonl: rollback failed, poisoned"), 1u);

  // A reset that cannot cut keeps the flag; one that can clears it and empties the file.
  files.failNext("truncate");
  EXPECT_EQ(fileErrorCode([&] { journal.reset(); }), EIO);
  EXPECT_TRUE(journal.isPoisoned());
  // The base may not go while the lines could still be there, so a failed cut ends the reset
  // before the removal.
  EXPECT_TRUE(fs::exists(file("n1.base")));
  journal.reset();
  EXPECT_FALSE(journal.isPoisoned());
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");
  EXPECT_FALSE(fs::exists(file("n1.base")));
  // Still the one from the failed rollback: the failed reset logs no second fault.
  EXPECT_EQ(log.count(LogLevel::fault), 1u);
}

TEST_F(JournalDurabilityTest, AFailedBaseWriteKeepsTheOldBase) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  journal.writeBase(JournalBase(1, "old"));
  const std::string old = bytesOf(file("n1.base"));

  // Whichever step fails, the old base stays and the temporary file goes.
  journal.beforeBaseWrite = [](const fs::path&) { throw std::runtime_error("injected"); };
  EXPECT_THROW(journal.writeBase(JournalBase(2, "new")), std::runtime_error);
  EXPECT_EQ(bytesOf(file("n1.base")), old);
  EXPECT_FALSE(fs::exists(file("n1.base.tmp")));
  journal.beforeBaseWrite = nullptr;
  // The folder sync is not in this list because it follows the rename, when the new base has
  // already replaced the old one.
  for (const char* step : {"write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    files.failNext(step, ENOSPC);
    files.calls.clear();
    EXPECT_EQ(fileErrorCode([&] { journal.writeBase(JournalBase(2, "new")); }), ENOSPC);
    EXPECT_EQ(bytesOf(file("n1.base")), old);
    EXPECT_FALSE(fs::exists(file("n1.base.tmp")));
    // The list was cleared above, so this is the clean-up after the failed step and not the
    // removal that starts a base write.
    EXPECT_EQ(files.calls.back(), "remove n1.base.tmp");
  }

  journal.writeBase(JournalBase(2, "new"));
  EXPECT_EQ(journal.loadBase(), JournalBase(2, "new"));
  EXPECT_FALSE(fs::exists(file("n1.base.tmp")));
}

// The cut has already emptied the journal, so the reset counts as done and does not throw. A base
// left beside an empty journal is removed at the next opening.
TEST_F(JournalDurabilityTest, ResetOnlyLogsAFailedBaseRemoval) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  journal.writeBase(JournalBase(1, ""));
  journal.append(insertion("t1", 0, "x"));
  ScopedLogCapture log;
  files.failNext("remove", EACCES);
  journal.reset();
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");
  EXPECT_EQ(log.count(LogLevel::error, "journal n1.jsonl: base removal failed"), 1u);
}

TEST_F(JournalDurabilityTest, AFailedFolderSyncFailsTheWriteThatNeedsIt) {
  // After the base's rename: the write fails, and a sealed journal takes no entry until a base
  // is known to be on disk.
  SymmetricKey key = SymmetricKey::random();
  EditJournal sealed(folder, "n1", key, std::nullopt, files);
  // Set after the constructor, whose own folder sync would otherwise use up the failure.
  files.failNext("syncDirectory", EIO);
  EXPECT_EQ(fileErrorCode([&] { sealed.writeBase(JournalBase(1, "a")); }), EIO);
  // The new base is in place under its name, but it may not survive a crash, so the sealed journal
  // acts as if it had none until writeBase succeeds.
  EXPECT_EQ(protectionErrorOf([&] { sealed.append(insertion("t1", 0, "x", 1)); }),
            JournalProtectionError::Kind::missingBase);
  sealed.writeBase(JournalBase(1, "a"));
  sealed.append(insertion("t1", 0, "x", 1));
  EXPECT_EQ(sealed.readEntries().size(), 1u);

  // After the journal's creation: opening goes on, and the first append synchronises the
  // folder before it writes, failing with it.
  files.failNext("syncDirectory", EIO);
  EditJournal plain(folder, "n2", std::nullopt, std::nullopt, files);
  // The constructor used up the first failure without throwing, so the append needs one of its
  // own.
  files.failNext("syncDirectory", EIO);
  files.calls.clear();
  EXPECT_EQ(fileErrorCode([&] { plain.append(insertion("t1", 0, "x")); }), EIO);
  EXPECT_EQ(files.calls, (Calls{"syncDirectory Journal"}));
  files.calls.clear();
  plain.append(insertion("t1", 0, "x"));
  // The folder sync stays owed after a failure and is tried again before the line is written. Once
  // it has succeeded, the next append leaves it out.
  EXPECT_EQ(files.calls, (Calls{"syncDirectory Journal", "seekToEnd n2.jsonl", "write n2.jsonl",
                                "sync n2.jsonl"}));
  files.calls.clear();
  plain.append(insertion("t2", 1, "y", 1));
  EXPECT_EQ(files.calls, (Calls{"seekToEnd n2.jsonl", "write n2.jsonl", "sync n2.jsonl"}));
}

TEST_F(JournalDurabilityTest, AResetThatFailsPoisonsAndNeverChainsOntoTheCutLines) {
  SymmetricKey key = SymmetricKey::random();
  EditJournal journal(folder, "n1", key, std::nullopt, files);
  journal.writeBase(JournalBase(1, ""));
  journal.append(insertion("t1", 0, "x"));
  journal.append(insertion("t2", 1, "y", 1));

  // The order matters. The first reset fails with the lines still in the file; the second cuts
  // them and then fails to sync. Both leave the journal poisoned, since a cut that is not synced
  // may be undone by a crash.
  for (const char* step : {"truncate", "sync"}) {
    SCOPED_TRACE(step);
    files.failNext(step, EIO);
    EXPECT_EQ(fileErrorCode([&] { journal.reset(); }), EIO);
    EXPECT_TRUE(journal.isPoisoned());
  }
  // The cut reached the file: once opened again, whatever an owner writes starts a new chain
  // that reads back.
  journal.close();
  EditJournal writer(folder, "n1", key, std::nullopt, files);
  // The base comes first, as a sealed journal refuses entries without one.
  writer.writeBase(JournalBase(2, "xy"));
  writer.append(insertion("t3", 0, "z", 2));
  writer.close();
  EditJournal reopened(folder, "n1", key, std::nullopt, files);
  EXPECT_EQ(reopened.loadBase(), JournalBase(2, "xy"));
  EXPECT_EQ(reopened.readEntries(), std::vector<JournalEntry>{insertion("t3", 0, "z", 2)});
}

TEST_F(JournalDurabilityTest, ARefusedLineThatCannotBeCutIsNotReplayed) {
  SymmetricKey key = SymmetricKey::random();
  // Each round has its own identifier, so the sealed journal does not open the plain one's files.
  for (const std::optional<SymmetricKey>& noteKey : {std::optional<SymmetricKey>(), {key}}) {
    SCOPED_TRACE(noteKey ? "sealed" : "plain");
    const std::string id = noteKey ? "sealed" : "plain";
    EditJournal journal(folder, id, noteKey, std::nullopt, files);
    journal.writeBase(JournalBase(1, ""));
    journal.append(insertion("t1", 0, "x"));

    // A disk that stays full: the line is written, its sync fails and so does the cut.
    files.failNext("sync", ENOSPC);
    files.failNext("truncate", ENOSPC);
    EXPECT_EQ(fileErrorCode([&] { journal.append(insertion("t2", 1, "y", 1)); }), ENOSPC);
    EXPECT_TRUE(journal.isPoisoned());
    journal.close();

    EditJournal replayed(folder, id, noteKey, std::nullopt, files);
    // The caller was told that t2 failed, so bringing it back would replay an edit that was never
    // acknowledged.
    EXPECT_EQ(replayed.readEntries(), std::vector<JournalEntry>{insertion("t1", 0, "x")});
    // The chain goes on behind the acknowledged line.
    replayed.append(insertion("t3", 1, "z", 1));
    // t3 builds on revision 1, the place t2 would have had, and reads back behind t1.
    EXPECT_EQ(replayed.readEntries().size(), 2u);
  }
}

// An empty journal has no entries that need a base, so a base beside it is left from a reset whose
// removal failed. The clean-up is bound to the identifier: the temporary file of n2 may belong to
// a write still under way.
TEST_F(JournalDurabilityTest, OpeningRemovesWhatFailedWritesLeft) {
  fs::create_directories(folder);
  putBytes(file("n1.base.tmp"), "half a base");
  putBytes(file("n1.jsonl"), "");
  putBytes(file("n1.base"), JournalBase(1, "stale").encode());
  putBytes(file("n2.base.tmp"), "another note's");
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  EXPECT_FALSE(fs::exists(file("n1.base.tmp")));
  EXPECT_FALSE(fs::exists(file("n1.base")));
  EXPECT_TRUE(fs::exists(file("n2.base.tmp")));

  // A base beside entries is no leftover.
  journal.writeBase(JournalBase(1, ""));
  journal.append(insertion("t1", 0, "x"));
  journal.close();
  EditJournal reopened(folder, "n1", std::nullopt, std::nullopt, files);
  EXPECT_EQ(reopened.loadBase(), JournalBase(1, ""));
}

// A long background copy yields to the lines a person waits for: each synced line tells it so.
TEST_F(JournalDurabilityTest, ASyncedLineOnTheRealFileSystemMarksAnInteractiveWrite) {
  // Without the files argument the journal uses the real file system, which does the marking.
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt);
  // Taken before the append because process() is shared by the whole process: a mark from an
  // earlier write would be older than this and fail the comparison.
  const auto before = InteractiveWrites::Clock::now();
  journal.append(insertion("t1", 0, "x", 1));
  const auto last = InteractiveWrites::process().last();
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last, before);
}

}  // namespace
