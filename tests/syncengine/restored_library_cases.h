#pragma once

// A library whose state goes back in time while the account's moves on, played the same way on
// the test double (tests/syncengine) and on the real server (tests/server): an older backup
// restored over the library with Replace All, and a stored cursor the service no longer knows.
// Each library type has `db`, `paths`, `store` and `engine`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backuppackage/backup_package.h"
#include "test_support/db_test_support.h"

namespace kivo::test {

inline Timestamp restoreStamp(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'766'000'000 + seconds));
}

// Every note's text outside the trash, in order.
template <class Library>
std::vector<std::string> liveTexts(Library& library) {
  return library.db.read([](Connection& c) {
    std::vector<std::string> texts;
    auto rows = c.prepare("SELECT text FROM note WHERE location<>'trash' ORDER BY text");
    while (rows.step()) texts.push_back(rows.columnText(0));
    return texts;
  });
}

template <class Library>
void editNote(Library& library, const std::string& id, const std::string& text,
              std::int64_t seconds) {
  library.store.commitText(id, text, *library.store.revision(id), restoreStamp(seconds), false);
}

// A backs up its library, both computers go on (B edits a note, A edits another and writes a
// new one, B writes one), then A restores the older backup with Replace All. Its next runs merge
// the account's newer state into the restored notes: every version kept on both computers, a
// copy where the restored text and the account's differ, and no new pairing. Before, the
// restored notes went out over the account's newer versions and the notes written since the
// backup were deleted everywhere.
template <class Library>
void restoredOlderBackupMergesTheAccountsNewerState(Library& a, Library& b,
                                                    const std::filesystem::path& scratch) {
  const std::string plan = a.store.createNote("Plan\nfirst line", restoreStamp(0)).id;
  const std::string keep = a.store.createNote("Keep\nold line", restoreStamp(1)).id;
  a.store.createNote("Same\nunchanged", restoreStamp(2));
  a.engine->run();
  b.engine->run();
  ASSERT_EQ(liveTexts(b), liveTexts(a));

  std::filesystem::create_directories(scratch);
  const std::filesystem::path older = scratch / "older.kivonotes-backup";
  const BackupPackage backups(LibraryBackup{a.db, a.paths}, scratch);
  backups.create(older);

  editNote(b, plan, "Plan\nfirst line by B", 10);
  editNote(a, keep, "Keep\nnew line on A", 11);
  a.store.createNote("Written on A after the backup", restoreStamp(12));
  b.store.createNote("Written on B after the backup", restoreStamp(13));
  b.engine->run();
  a.engine->run();
  b.engine->run();
  ASSERT_EQ(liveTexts(b), liveTexts(a));

  backups.restore(older, BackupRestoreMode::replaceAll);
  ASSERT_EQ(liveTexts(a),
            (std::vector<std::string>{"Keep\nold line", "Plan\nfirst line", "Same\nunchanged"}));
  a.engine->run();
  b.engine->run();
  a.engine->run();
  const std::vector<std::string> expected = {
      "Keep\nnew line on A",  "Keep\nold line",
      "Plan\nfirst line",     "Plan\nfirst line by B",
      "Same\nunchanged",      "Written on A after the backup",
      "Written on B after the backup"};
  EXPECT_EQ(liveTexts(a), expected);
  EXPECT_EQ(liveTexts(b), expected);
  EXPECT_EQ(scalar<std::int64_t>(a.db, "SELECT COUNT(*) FROM sync_dirty").value_or(-1), 0);

  // Both go on syncing as before.
  editNote(a, plan, "Plan\nfirst line, later", 20);
  a.engine->run();
  b.engine->run();
  EXPECT_EQ(liveTexts(b), liveTexts(a));
}

// A's stored cursor is past the end of the account's history (the server was restored from a
// backup older than the library): the service refuses its acknowledgement. The run merges the
// account's state again instead of failing every time, and misses nothing written meanwhile.
template <class Library>
void aCursorTheServiceNoLongerKnowsStartsThePullOver(Library& a, Library& b) {
  const std::string id = a.store.createNote("Shared\nfrom A", restoreStamp(0)).id;
  a.engine->run();
  b.engine->run();
  b.store.createNote("Written on B meanwhile", restoreStamp(5));
  b.engine->run();
  a.db.write([](Connection& c) { c.execute("UPDATE sync_cursor SET sequence=sequence+1000"); });

  EXPECT_NO_THROW(a.engine->run());
  const std::vector<std::string> expected = {"Shared\nfrom A", "Written on B meanwhile"};
  EXPECT_EQ(liveTexts(a), expected);
  EXPECT_NO_THROW(a.engine->run()) << "the next run acknowledges as usual";
  editNote(a, id, "Shared\nfrom A, again", 10);
  a.engine->run();
  b.engine->run();
  EXPECT_EQ(liveTexts(b), (std::vector<std::string>{"Shared\nfrom A, again",
                                                    "Written on B meanwhile"}));
}

}  // namespace kivo::test
