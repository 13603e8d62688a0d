// Two and three libraries on one computer, each run by the driver program in processes of its
// own, syncing through one cloud folder: convergence of everything a library holds, deleting and
// remaking the cloud copy, replacing and typing the recovery words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "cloudsync/cloud_e2e_fixture.h"
#include "store/note_sort.h"
#include "store/setting_key.h"
#include "store/settings.h"
#include "store/tag_position.h"

namespace kivo::test {
namespace {

constexpr const char* kPassword = "notes password";
constexpr std::int64_t kMiB = 1024 * 1024;

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST_F(CloudE2ETest, TwoLibrariesEndWithTheSameNotesAttachmentsTagsAndSettings) {
  // Parts of 4 MiB: the largest attachment goes up in five.
  a().extraOptions = b().extraOptions = {"--part-bytes", std::to_string(4 * kMiB)};
  switchBothOn();

  std::vector<std::string> lockedIds;
  {
    const Computer::Open library = a().open();
    const NoteStore& store = library.store;
    std::vector<Note> notes;
    for (int i = 0; i < 50; ++i)
      notes.push_back(store.createNote(
          "Note A" + std::to_string(i) + "\n\n#" + (i % 2 ? "work" : "home") + " text", at(i)));
    for (int i = 0; i < 10; ++i)
      store.commitText(notes[i].id, "Edited A" + std::to_string(i) + "\n\n#work",
                       *store.revision(notes[i].id), at(100 + i), false);
    std::vector<std::string> trashed;
    for (int i = 10; i < 15; ++i) trashed.push_back(notes[i].id);
    store.trash(trashed, at(200));
    store.deletePermanently({notes[15].id, notes[16].id, notes[17].id});
    store.setPinned({notes[20].id}, true);

    const Note files = notes[30];
    AttachmentStore attachments(library.paths, library.db);
    const std::vector<std::pair<std::string, std::int64_t>> sizes{
        {"one.bin", 1}, {"two.bin", kMiB}, {"three.bin", 5 * kMiB}, {"four.bin", 20 * kMiB}};
    std::string text = "Files";
    char fill = 'a';
    for (const auto& [name, size] : sizes) {
      attachments.addData(bytesOf(fill++, static_cast<std::size_t>(size)), name, files.id);
      text += "\n\n" + AttachmentMarkdown::link(name);
    }
    store.commitText(files.id, text, *store.revision(files.id), at(300), false);

    store.setTagIcon("work", "star.fill");
    store.setTagPinned("work", true);
    store.setTagIcon("home", "house");
    store.setTagPinned("home", true);
    const Settings settings(library.db);
    settings.set(SettingKeys::noteSort, NoteSort::titleAscending);
    settings.set(SettingKeys::tagPosition, TagPosition::top);

    auto access = NotePrivacy(store).setPassword(kPassword);
    lockedIds = {notes[40].id, notes[41].id};
    for (const std::string& id : lockedIds) access->lockNote(id);
    access->revoke();
  }
  {
    const Computer::Open library = b().open();
    std::vector<Note> notes;
    for (int i = 0; i < 20; ++i)
      notes.push_back(library.store.createNote("Note B" + std::to_string(i), at(500 + i)));
    for (int i = 0; i < 5; ++i)
      library.store.commitText(notes[i].id, "Edited B" + std::to_string(i),
                               *library.store.revision(notes[i].id), at(600 + i), false);
  }
  // The notes password is typed on B.
  b().password = kPassword;

  ASSERT_TRUE(syncUntilConverged(a(), b(), kPassword));
  const LibraryContent left = contentOf(a(), kPassword);
  const LibraryContent right = contentOf(b(), kPassword);
  EXPECT_EQ(left.notes, right.notes);
  EXPECT_EQ(left.lockedTexts, right.lockedTexts);
  EXPECT_EQ(left.attachments, right.attachments);
  EXPECT_EQ(left.tags, right.tags);
  EXPECT_EQ(left.settings, right.settings);
  // 12 getting-started notes, A's 47 left and B's 20.
  EXPECT_EQ(right.notes.size(), 12u + 47u + 20u);
  ASSERT_EQ(right.lockedTexts.size(), 2u);
  for (const std::string& row : right.lockedTexts) EXPECT_NE(row.find("|Note A4"), std::string::npos) << row;
  ASSERT_EQ(right.attachments.size(), 4u);
  EXPECT_EQ(std::filesystem::file_size(b().paths().attachmentsURL() /
                                       a().open().rows("SELECT noteId FROM attachment WHERE "
                                                       "filename='four.bin'")
                                           .at(0) /
                                       "four.bin"),
            static_cast<std::uintmax_t>(20 * kMiB));
  EXPECT_EQ(b().open().rows("SELECT value FROM setting WHERE key='noteSort'"),
            (std::vector<std::string>{"\"titleAscending\""}));
  EXPECT_EQ(b().open().rows("SELECT pathKey, iconName, isPinned FROM tag WHERE isPinned=1 "
                            "ORDER BY pathKey"),
            (std::vector<std::string>{"home|house|1", "work|star.fill|1"}));
  expectGettingStartedOnce(a());
  expectGettingStartedOnce(b());
  for (const Computer* computer : {&a(), &b()})
    EXPECT_EQ(integrityOf(computer->paths().databaseURL()), "ok") << computer->name();
  EXPECT_EQ(integrityOf(cloud() / "cloud.sqlite"), "ok");
}

TEST_F(CloudE2ETest, DeletingTheCopyAndUploadingItAgainBringsBothLibrariesBack) {
  switchBothOn();
  {
    const Computer::Open library = a().open();
    for (int i = 0; i < 3; ++i) library.store.createNote("Kept " + std::to_string(i), at(i));
  }
  ASSERT_TRUE(syncUntilConverged(a(), b(), std::nullopt));
  const std::int64_t backups = a().open().count("SELECT COUNT(*) FROM backup_catalog");

  const DriverRun deleted = a().run({"delete-copy"});
  EXPECT_EQ(deleted.state(), "off") << deleted.describe();
  EXPECT_EQ(a().open().count("SELECT COUNT(*) FROM backup_catalog"), backups + 1);
  EXPECT_EQ(a().open().rows("SELECT backend FROM sync_control"),
            (std::vector<std::string>{"none"}));
  const ProcessResult records = localCloud({"records"});
  ASSERT_TRUE(records.exited && records.status == 0) << records.err;
  EXPECT_EQ(records.out, "");
  // B finds the copy gone.
  EXPECT_EQ(b().run({"sync"}).state(), "zoneRemoved");

  // B keeps the bundle it cached: uploading again from it makes the copy anew.
  const DriverRun again = b().run({"upload-again"});
  EXPECT_EQ(again.state(), "upToDate") << again.describe();
  a().expect({"switch-on", "--skip"}, "upToDate");
  ASSERT_TRUE(syncUntilConverged(a(), b(), std::nullopt));
  EXPECT_EQ(b().open().count("SELECT COUNT(*) FROM note WHERE text LIKE 'Kept %'"), 3);
}

TEST_F(CloudE2ETest, UploadingAgainWithoutACachedBundleLeavesTheRemovedZoneAsItWas) {
  switchBothOn();
  a().run({"delete-copy"});
  ASSERT_EQ(b().run({"sync"}).state(), "zoneRemoved");
  b().open().db.write(
      [](Connection& c) { c.execute("UPDATE ck_state SET keyBundleCache=NULL WHERE id=1"); });
  const std::vector<std::string> zoneQuery{"SELECT zoneState, zoneRemovedReason FROM ck_state"};
  const std::vector<std::string> before = b().open().rows(zoneQuery[0]);

  const DriverRun again = b().run({"upload-again"});
  EXPECT_EQ(again["error"], "keyBundleCacheMissing") << again.describe();
  EXPECT_EQ(b().open().rows(zoneQuery[0]), before);
  EXPECT_EQ(b().run({"state"}).state(), "zoneRemoved");
}

TEST_F(CloudE2ETest, ALibraryWithItsOwnKeyringJoinsWithTheRecoveryWordsOnly) {
  const std::string words = switchBothOn();
  {
    const Computer::Open library = a().open();
    library.store.createNote("Shared with C", at(1));
  }
  a().expect({"sync"}, "upToDate");

  PrivateKeyring own;
  Computer c("C", temp_.path() / "C", cloud(), own);
  // A new library with a keyring of its own asks for the recovery words.
  c.expect({"switch-on", "--skip"}, "needsRecoveryKey");
  const std::vector<std::string> unchanged{"SELECT backend, enabled FROM sync_control"};
  const std::vector<std::string> controlBefore = c.open().rows(unchanged[0]);
  const LibraryContent contentBefore = contentOf(c, std::nullopt);

  std::vector<std::string> all = wordsOf(words);
  ASSERT_EQ(all.size(), 24u);
  std::vector<std::string> short23(all.begin(), all.end() - 1);
  std::vector<std::string> oneWrong = all;
  oneWrong[5] = all[5] == "zoo" ? "abandon" : "zoo";
  for (const std::string& typed : {joined(short23), joined(oneWrong)}) {
    SCOPED_TRACE(typed.size());
    const DriverRun refused = c.run({"join", "--words", typed});
    EXPECT_EQ(refused["error"], "invalidRecoveryKey") << refused.describe();
    EXPECT_EQ(c.open().rows(unchanged[0]), controlBefore);
    EXPECT_EQ(contentOf(c, std::nullopt), contentBefore);
  }

  c.expect({"join", "--words", words}, "upToDate");
  ASSERT_TRUE(syncUntilConverged(a(), c, std::nullopt));
  EXPECT_EQ(c.open().count("SELECT COUNT(*) FROM note WHERE text='Shared with C'"), 1);
  expectGettingStartedOnce(c);
}

TEST_F(CloudE2ETest, TheSameLineChangedOnBothEndsWithOneConflictCopyOnEachSide) {
  switchBothOn();
  std::string id;
  {
    const Computer::Open library = a().open();
    id = library.store.createNote("Shared\n\nline one", at(1)).id;
  }
  ASSERT_TRUE(syncUntilConverged(a(), b(), std::nullopt));
  for (Computer* side : {&a(), &b()}) {
    const Computer::Open library = side->open();
    library.store.commitText(id, "Shared\n\nline from " + side->name(),
                             *library.store.revision(id), at(2), false);
  }
  ASSERT_TRUE(syncUntilConverged(a(), b(), std::nullopt));
  // The copy's row names the original; the original's own row marks it as conflicted.
  const std::string copies =
      "SELECT noteId, originalNoteId FROM sync_conflict WHERE noteId <> originalNoteId";
  const std::vector<std::string> onA = a().open().rows(copies);
  ASSERT_EQ(onA.size(), 1u);
  EXPECT_EQ(onA[0].substr(onA[0].find('|') + 1), id);
  EXPECT_EQ(b().open().rows(copies), onA);
  EXPECT_EQ(a().open().count("SELECT COUNT(*) FROM note WHERE text LIKE 'Shared%'"), 2);
  EXPECT_EQ(b().open().count("SELECT COUNT(*) FROM note WHERE text LIKE 'Shared%'"), 2);
  EXPECT_EQ(a().open().rows("SELECT text FROM note WHERE id='" + id + "'"),
            b().open().rows("SELECT text FROM note WHERE id='" + id + "'"));
}

TEST_F(CloudE2ETest, TheConflictCopyOfALockedNoteIsLockedOnBothSides) {
  switchBothOn();
  std::string id;
  {
    const Computer::Open library = a().open();
    id = library.store.createNote("Secret\n\nline one", at(1)).id;
    auto access = NotePrivacy(library.store).setPassword(kPassword);
    access->lockNote(id);
    access->revoke();
  }
  b().password = kPassword;
  ASSERT_TRUE(syncUntilConverged(a(), b(), kPassword));
  for (Computer* side : {&a(), &b()}) {
    const Computer::Open library = side->open();
    auto access = NotePrivacy(library.store).unlock(kPassword);
    access->commitText(id, "Secret\n\nline from " + side->name(), *library.store.revision(id),
                       at(2));
    access->revoke();
  }
  a().password = kPassword;
  ASSERT_TRUE(syncUntilConverged(a(), b(), kPassword));
  const std::string copies =
      "SELECT noteId FROM sync_conflict WHERE noteId <> originalNoteId AND originalNoteId='" + id +
      "'";
  const std::vector<std::string> onA = a().open().rows(copies);
  ASSERT_EQ(onA.size(), 1u);
  EXPECT_EQ(b().open().rows(copies), onA);
  for (const Computer* side : {&a(), &b()})
    EXPECT_EQ(side->open().rows("SELECT isLocked FROM note WHERE id='" + onA[0] + "'"),
              (std::vector<std::string>{"1"}))
        << side->name();
}

TEST_F(CloudE2ETest, AnAttachmentChangedOnBothEndsWithOneAttachmentConflictNote) {
  switchBothOn();
  std::string id;
  {
    const Computer::Open library = a().open();
    id = library.store.createNote("Picture", at(1)).id;
    AttachmentStore(library.paths, library.db).addData("first picture", "photo.png", id);
    library.store.commitText(id, "Picture\n\n" + AttachmentMarkdown::link("photo.png"),
                             *library.store.revision(id), at(2), false);
  }
  ASSERT_TRUE(syncUntilConverged(a(), b(), std::nullopt));
  // The file rewritten in place on each side, as an edited picture is.
  for (Computer* side : {&a(), &b()}) {
    const Computer::Open library = side->open();
    std::ofstream(library.paths.attachmentsURL() / id / "photo.png",
                  std::ios::binary | std::ios::trunc)
        << "picture edited on " << side->name();
    library.db.write([](Connection& c) {
      c.execute(
          "INSERT OR REPLACE INTO sync_dirty(entityType,localId) SELECT 'attachment', id FROM "
          "attachment WHERE filename='photo.png'");
    });
  }
  ASSERT_TRUE(syncUntilConverged(a(), b(), std::nullopt));
  for (const Computer* side : {&a(), &b()})
    EXPECT_EQ(side->open().count("SELECT COUNT(*) FROM note WHERE title='Attachment conflict'"), 1)
        << side->name();
}

TEST_F(CloudE2ETest, ANotePayloadTamperedInTheFolderIsKeptAsideAndTheNoteStaysAsItWas) {
  switchBothOn();
  std::string id;
  {
    const Computer::Open library = a().open();
    id = library.store.createNote("Before", at(1)).id;
  }
  ASSERT_TRUE(syncUntilConverged(a(), b(), std::nullopt));
  {
    const Computer::Open library = a().open();
    library.store.commitText(id, "After", *library.store.revision(id), at(2), false);
  }
  a().expect({"sync"}, "upToDate");
  const ProcessResult tampered = localCloud({"tamper", "e.note." + id, "cipher"});
  ASSERT_TRUE(tampered.exited && tampered.status == 0) << tampered.err;

  const DriverRun onB = b().run({"sync"});
  EXPECT_EQ(onB.state(), "itemsUnreadable") << onB.describe();
  EXPECT_EQ(onB["count"], "1");
  EXPECT_EQ(onB["message"],
            "1 item from the shared folder could not be read. It is kept safe, and Kivo Notes will try again.");
  EXPECT_EQ(b().open().rows("SELECT reason FROM ck_quarantine"),
            (std::vector<std::string>{"payload:authentication"}));
  EXPECT_EQ(b().open().rows("SELECT text FROM note WHERE id='" + id + "'"),
            (std::vector<std::string>{"Before"}));
}

TEST_F(CloudE2ETest, ATamperedAttachmentPartIsNeverInstalledUntilThePartIsWholeAgain) {
  a().extraOptions = b().extraOptions = {"--part-bytes", std::to_string(kMiB)};
  switchBothOn();
  const std::string bytes = bytesOf('p', static_cast<std::size_t>(2 * kMiB + 5));
  std::string id;
  {
    const Computer::Open library = a().open();
    id = library.store.createNote("Parts", at(1)).id;
    AttachmentStore(library.paths, library.db).addData(bytes, "parts.bin", id);
    library.store.commitText(id, "Parts\n\n" + AttachmentMarkdown::link("parts.bin"), *library.store.revision(id),
                             at(2), false);
  }
  a().expect({"sync"}, "upToDate");
  const std::vector<std::string> parts = recordsOfType("BlobPart");
  ASSERT_FALSE(parts.empty());
  const std::string& part = parts.back();
  ASSERT_EQ(localCloud({"tamper", part, "asset"}).status, 0);

  const std::filesystem::path file = b().paths().attachmentsURL() / id / "parts.bin";
  const DriverRun damaged = b().run({"sync"});
  EXPECT_EQ(damaged.state(), "itemsUnreadable") << damaged.describe();
  EXPECT_EQ(damaged["count"], "1");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_GE(b().open().count("SELECT COUNT(*) FROM ck_remote"), 1);
  EXPECT_EQ(b().open().count("SELECT COUNT(*) FROM ck_quarantine"), 0);

  // The same byte flipped back: the part is whole again.
  ASSERT_EQ(localCloud({"tamper", part, "asset"}).status, 0);
  b().expect({"sync"}, "upToDate");
  EXPECT_TRUE(std::filesystem::exists(file) && readFile(file) == bytes);
}

}  // namespace
}  // namespace kivo::test
