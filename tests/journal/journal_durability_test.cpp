#include <gtest/gtest.h>

#include "foundation/log.h"
#include "journal/edit_journal.h"
#include "test_support/journal_test_support.h"
#include "test_support/scripted_file_system.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

class JournalDurabilityTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path folder = temp.path() / "Journal";
  ScriptedFileSystem files;
  fs::path file(const std::string& name) const { return folder / name; }
};

}  // namespace

TEST_F(JournalDurabilityTest, SyncsEachStepBeforeTheNextCounts) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  // A new journal file is made durable in its folder before it is used.
  auto created = std::find(files.calls.begin(), files.calls.end(), "create n1.jsonl");
  ASSERT_NE(created, files.calls.end());
  EXPECT_EQ(*(created + 1), "syncDirectory Journal");

  files.calls.clear();
  journal.writeBase(JournalBase(1, "a"));
  EXPECT_EQ(files.calls, (Calls{"remove n1.base.tmp", "create n1.base.tmp", "write n1.base.tmp",
                                "sync n1.base.tmp", "close n1.base.tmp", "rename n1.base.tmp",
                                "syncDirectory Journal"}));

  files.calls.clear();
  journal.append(insertion("t1", 0, "x", 1));
  EXPECT_EQ(files.calls, (Calls{"seekToEnd n1.jsonl", "write n1.jsonl", "sync n1.jsonl"}));

  files.calls.clear();
  journal.reset();
  EXPECT_EQ(files.calls, (Calls{"truncate n1.jsonl", "sync n1.jsonl", "remove n1.base"}));

  // Reopening an existing journal synchronises nothing.
  journal.close();
  files.calls.clear();
  EditJournal reopened(folder, "n1", std::nullopt, std::nullopt, files);
  for (const auto& call : files.calls) EXPECT_EQ(call.find("sync"), std::string::npos) << call;
}

TEST_F(JournalDurabilityTest, AFailedAppendLeavesTheFileAsItWas) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  journal.append(insertion("t1", 0, "x"));
  const std::string before = bytesOf(file("n1.jsonl"));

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
  files.failNext("sync", EIO);
  files.failNext("truncate", EROFS);
  auto error = errorOf<FileError>([&] { journal.append(insertion("t2", 1, "y", 1)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "sync");  // the append's own failure, not the rollback's
  EXPECT_TRUE(journal.isPoisoned());
  EXPECT_GT(bytesOf(file("n1.jsonl")).size(), before.size());
  EXPECT_EQ(log.count(LogLevel::fault, "journal n1.jsonl: rollback failed, poisoned"), 1u);

  // A reset that cannot cut keeps the flag; one that can clears it and empties the file.
  files.failNext("truncate");
  EXPECT_THROW(journal.reset(), FileError);
  EXPECT_TRUE(journal.isPoisoned());
  EXPECT_TRUE(fs::exists(file("n1.base")));
  journal.reset();
  EXPECT_FALSE(journal.isPoisoned());
  EXPECT_EQ(bytesOf(file("n1.jsonl")), "");
  EXPECT_FALSE(fs::exists(file("n1.base")));
  EXPECT_EQ(log.count(LogLevel::fault), 1u);
}

TEST_F(JournalDurabilityTest, AFailedBaseWriteKeepsTheOldBase) {
  EditJournal journal(folder, "n1", std::nullopt, std::nullopt, files);
  journal.writeBase(JournalBase(1, "old"));
  const std::string old = bytesOf(file("n1.base"));

  journal.beforeBaseWrite = [](const fs::path&) { throw std::runtime_error("injected"); };
  EXPECT_THROW(journal.writeBase(JournalBase(2, "new")), std::runtime_error);
  EXPECT_EQ(bytesOf(file("n1.base")), old);
  EXPECT_EQ(bytesOf(file("n1.base.tmp")), "");

  journal.beforeBaseWrite = nullptr;
  files.failNext("sync");
  EXPECT_THROW(journal.writeBase(JournalBase(2, "new")), FileError);
  EXPECT_EQ(bytesOf(file("n1.base")), old);
  EXPECT_EQ(files.calls.back(), "close n1.base.tmp");  // closed, never renamed

  journal.writeBase(JournalBase(2, "new"));
  EXPECT_EQ(journal.loadBase(), JournalBase(2, "new"));
  EXPECT_FALSE(fs::exists(file("n1.base.tmp")));
}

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
