// A reset that fails leaves the file in a state the journal cannot know: its old lines may be
// there or gone. Nothing is written onto them until a reset succeeds or the journal is opened
// again, so whatever is written after reads back, plain and sealed.
#include <gtest/gtest.h>

#include "journal/edit_journal.h"
#include "test_support/error_of.h"
#include "test_support/journal_test_support.h"
#include "test_support/scripted_file_system.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  const char* operation;
  bool tookEffect;  // the call did its work, then reported the failure
};

const Case kCases[] = {
    {"cut refused", "truncate", false},
    {"cut done but reported failed", "truncate", true},
    {"cut's sync failed", "sync", false},
};

std::optional<JournalError::Kind> journalErrorOf(const std::function<void()>& operation) {
  auto error = errorOf<JournalError>(operation);
  return error ? std::optional(error->kind()) : std::nullopt;
}

}  // namespace

TEST(JournalResetFailure, WritesWaitForASuccessfulResetOrAReopen) {
  const SymmetricKey key = SymmetricKey::random();
  for (const std::optional<SymmetricKey>& noteKey : {std::optional<SymmetricKey>(), {key}}) {
    for (const Case& c : kCases) {
      for (bool reopen : {false, true}) {
        SCOPED_TRACE(std::string(noteKey ? "sealed, " : "plain, ") + c.name +
                     (reopen ? ", reopened" : ", reset again"));
        TempDir temp;
        const fs::path folder = temp.path() / "Journal";
        ScriptedFileSystem files;
        auto journal = std::make_unique<EditJournal>(folder, "n1", noteKey, std::nullopt, files);
        journal->writeBase(JournalBase(1, ""));
        journal->append(insertion("t1", 0, "x"));
        journal->append(insertion("t2", 1, "y", 1));

        if (c.tookEffect)
          files.failNextAfterEffect(c.operation, EIO);
        else
          files.failNext(c.operation, EIO);
        EXPECT_THROW(journal->reset(), FileError);
        EXPECT_TRUE(journal->isPoisoned());
        EXPECT_EQ(journalErrorOf([&] { journal->writeBase(JournalBase(2, "xy")); }),
                  JournalError::Kind::resetFailed);
        EXPECT_EQ(journalErrorOf([&] { journal->append(insertion("t3", 0, "z", 2)); }),
                  JournalError::Kind::resetFailed);

        if (reopen) {
          journal.reset();
          journal = std::make_unique<EditJournal>(folder, "n1", noteKey, std::nullopt, files);
          // A cut that did not happen left the old lines for the owner to replay and reset.
          if (!journal->isEmpty()) journal->reset();
        } else {
          journal->reset();
        }
        EXPECT_FALSE(journal->isPoisoned());
        journal->writeBase(JournalBase(2, "xy"));
        journal->append(insertion("t3", 0, "z", 2));
        journal.reset();

        EditJournal reread(folder, "n1", noteKey, std::nullopt, files);
        EXPECT_EQ(reread.loadBase(), JournalBase(2, "xy"));
        EXPECT_EQ(reread.readEntries(), std::vector<JournalEntry>{insertion("t3", 0, "z", 2)});
      }
    }
  }
}
