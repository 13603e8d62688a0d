#pragma once

// A library whose state goes back in time while the account's moves on, played the same way on
// the test double (tests/syncengine) and on the real server (tests/server): an older backup
// restored over the library with Replace All, and a stored cursor the service no longer knows.
// Each library type has `db`, `paths`, `store` and `engine`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "backuppackage/backup_package.h"
#include "db/note_privacy.h"
#include "privacy/locked_note_access.h"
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

// What must agree between two computers besides the texts: the pictures with their files, and
// the tags with their pins.
template <class Library>
std::vector<std::string> picturesAndTags(Library& library) {
  const std::filesystem::path folder = library.paths.attachmentsURL();
  return library.db.read([&](Connection& c) {
    std::vector<std::string> rows;
    auto pictures = c.prepare(
        "SELECT noteId, filename FROM attachment WHERE deletedAt IS NULL ORDER BY noteId");
    while (pictures.step()) {
      const std::string note = pictures.columnText(0), name = pictures.columnText(1);
      rows.push_back(note + "/" + name +
                     (std::filesystem::exists(folder / note / name) ? "" : " without its file"));
    }
    auto tags = c.prepare("SELECT pathKey, isPinned FROM tag ORDER BY pathKey");
    while (tags.step()) rows.push_back("#" + tags.columnText(0) + " " + tags.columnText(1));
    return rows;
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
  a.store.createNote("Same\nunchanged #ideas", restoreStamp(2));
  a.store.setTagPinned("ideas", true);
  const std::string picture = a.store.createNote("Picture\n![](pic.png)", restoreStamp(3)).id;
  AttachmentStore(a.paths, a.db).addData(std::string(300, 'p'), "pic.png", picture);
  a.engine->run();
  b.engine->run();
  ASSERT_EQ(liveTexts(b), liveTexts(a));
  ASSERT_EQ(picturesAndTags(b), picturesAndTags(a));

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

  const std::vector<std::string> before = picturesAndTags(a);
  ASSERT_EQ(before, (std::vector<std::string>{picture + "/pic.png", "#ideas 1"}));
  backups.restore(older, BackupRestoreMode::replaceAll);
  ASSERT_EQ(liveTexts(a), (std::vector<std::string>{"Keep\nold line", "Picture\n![](pic.png)",
                                                    "Plan\nfirst line", "Same\nunchanged #ideas"}));
  a.engine->run();
  b.engine->run();
  a.engine->run();
  const std::vector<std::string> expected = {
      "Keep\nnew line on A",           "Keep\nold line",
      "Picture\n![](pic.png)",         "Plan\nfirst line",
      "Plan\nfirst line by B",         "Same\nunchanged #ideas",
      "Written on A after the backup", "Written on B after the backup"};
  EXPECT_EQ(liveTexts(a), expected);
  EXPECT_EQ(liveTexts(b), expected);
  EXPECT_EQ(picturesAndTags(a), before);
  EXPECT_EQ(picturesAndTags(b), before);
  for (Library* library : {&a, &b}) {
    const SyncRunSummary again = library->engine->run();
    EXPECT_TRUE(again.held.empty());
    EXPECT_EQ(again.uploaded, 0) << "nothing goes out again and again";
    EXPECT_EQ(scalar<std::int64_t>(library->db, "SELECT COUNT(*) FROM sync_dirty").value_or(-1), 0);
  }

  // Both go on syncing as before.
  editNote(a, plan, "Plan\nfirst line, later", 20);
  a.engine->run();
  b.engine->run();
  EXPECT_EQ(liveTexts(b), liveTexts(a));
}

// The same with the notes password: a locked note restored from the backup stays locked on both
// computers, and its edit made since the backup comes back beside it, locked as well.
template <class Library>
void aRestoredLockedNoteStaysLockedBesideItsNewerVersion(Library& a, Library& b,
                                                         const std::filesystem::path& scratch) {
  const std::string password = "correct horse";
  const auto accessA = NotePrivacy(a.store).setPassword(password);
  const std::string id = a.store.createNote("Secret\nold line", restoreStamp(0)).id;
  accessA->lockNote(id);
  a.engine->run(accessA, password);
  ASSERT_TRUE(b.engine->adoptNoteVault(password));
  const auto accessB = NotePrivacy(b.store).unlock(password);
  b.engine->run(accessB, password);

  std::filesystem::create_directories(scratch);
  const std::filesystem::path older = scratch / "older.kivonotes-backup";
  const BackupPackage backups(LibraryBackup{a.db, a.paths}, scratch);
  backups.create(older);
  accessB->commitText(id, "Secret\nnew line by B", *b.store.revision(id), restoreStamp(10));
  b.engine->run(accessB, password);
  a.engine->run(accessA, password);

  backups.restore(older, BackupRestoreMode::replaceAll);
  const auto reopened = NotePrivacy(a.store).unlock(password);
  a.engine->run(reopened, password);
  b.engine->run(accessB, password);
  a.engine->run(reopened, password);
  for (auto [library, access] : {std::pair{&a, reopened}, std::pair{&b, accessB}}) {
    EXPECT_EQ(scalar<std::int64_t>(library->db, "SELECT COUNT(*) FROM note WHERE isLocked=0")
                  .value_or(-1),
              0)
        << "nothing comes out readable without the password";
    std::vector<std::string> opened;
    for (const std::string& noteId : library->db.read([](Connection& c) {
           std::vector<std::string> ids;
           auto rows = c.prepare("SELECT id FROM note WHERE location<>'trash'");
           while (rows.step()) ids.push_back(rows.columnText(0));
           return ids;
         }))
      opened.push_back(access->note(noteId)->text);
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"Secret\nnew line by B", "Secret\nold line"}));
    const SyncRunSummary again = library->engine->run(access, password);
    EXPECT_TRUE(again.held.empty());
    EXPECT_EQ(again.waitingForUnlock, 0);
  }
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
  EXPECT_EQ(liveTexts(b),
            (std::vector<std::string>{"Shared\nfrom A, again", "Written on B meanwhile"}));
}

}  // namespace kivo::test
