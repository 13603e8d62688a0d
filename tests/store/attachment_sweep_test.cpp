#include "store/attachment_sweep.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "attachments/attachment_markdown.h"
#include "foundation/uuid_v7.h"
#include "store/note_store.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class AttachmentSweepTest : public StoreTest {
 protected:
  // A fixed present; files are dated relative to it.
  const Timestamp now_ = at(10'000);

  fs::path file(const std::string& noteId, const std::string& name, seconds age) {
    fs::path path = paths_.attachmentsURL() / noteId / name;
    writeFile(path);
    fs::last_write_time(path, file_clock::from_sys(now_ - age));
    return path;
  }
  void softDeletedRow(const std::string& noteId, const std::string& name) {
    exec(
        "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt, "
        "deletedAt) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(noteId, filenameKey) DO UPDATE SET deletedAt = excluded.deletedAt",
        newUUIDv7(now_), noteId, name, name, now_, now_, now_);
  }
  std::int64_t rows(const std::string& noteId) {
    return *scalar<std::int64_t>("SELECT COUNT(*) FROM attachment WHERE noteId = ?", noteId);
  }
};

TEST(AttachmentMarkdownTest, ReferencesByLinkByNameOrByEncodedName) {
  const auto index = AttachmentMarkdown::referenceIndex(
      "![](photo.png) ![](Cr%C3%A8me.png)\nsee My%20File.pdf and Caf%C3%A9.txt, also notes.txt");
  struct Case {
    const char* name;
    bool referenced;
  } cases[] = {
      {"Photo.PNG", true},        // folded link name
      {"my file.pdf", true},      // percent-encoded occurrence
      {"Café.txt", true},         // encoded UTF-8
      {"Cre\u0300me.png", true},  // decomposed spelling of a linked name
      {"notes.txt", true},        // plain mention outside any link
      {"other.png", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AttachmentMarkdown::isReferenced(c.name, index), c.referenced) << c.name;
}

TEST_F(AttachmentSweepTest, RemovesOnlyOldUnreferencedFiles) {
  Note note = insert(newUUIDv7(now_), "![](linked.png) and My%20Doc.pdf");
  const std::string id = note.id;
  file(id, "linked.png", hours(5));
  file(id, "My Doc.pdf", hours(5));
  file(id, "old.png", seconds(601));
  file(id, "fresh.png", seconds(599));
  file(id, "kept.png", hours(5));
  file(id, ".hidden", hours(5));
  softDeletedRow(id, "old.png");     // its file goes now, so the row goes
  softDeletedRow(id, "linked.png");  // its file stays, so the row stays
  softDeletedRow(id, "vanished.png");

  EXPECT_EQ(AttachmentSweep::sweepNoteAttachments(store_, id, {"KEPT.png"}, now_),
            std::vector<std::string>{"old.png"});
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(paths_.attachmentsURL() / id))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".hidden", "My Doc.pdf", "fresh.png", "kept.png",
                                         "linked.png"}));
  EXPECT_EQ(rows(id), 1);
  EXPECT_FALSE(posted());
}

TEST_F(AttachmentSweepTest, GuardsLeaveEverything) {
  Note note = insert(newUUIDv7(now_), "text");
  const std::string id = note.id;
  file(id, "old.png", hours(1));

  // A journal with content protects the files, also a set-aside one; an empty one does not.
  writeFile(paths_.journalURL() / (id + ".jsonl"), "{}");
  EXPECT_TRUE(AttachmentSweep::sweepNoteAttachments(store_, id, {}, now_).empty());
  writeFile(paths_.journalURL() / (id + ".jsonl"), "");
  writeFile(paths_.journalURL() / (id + ".jsonl.unreplayed.1"), "{}");
  EXPECT_TRUE(AttachmentSweep::sweepNoteAttachments(store_, id, {}, now_).empty());
  fs::remove(paths_.journalURL() / (id + ".jsonl.unreplayed.1"));

  exec("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES (?, 1, '[]')", id);
  EXPECT_TRUE(AttachmentSweep::sweepNoteAttachments(store_, id, {}, now_).empty());
  exec("DELETE FROM privacy_transition");

  exec("UPDATE note SET isLocked = 1 WHERE id = ?", id);
  EXPECT_TRUE(AttachmentSweep::sweepNoteAttachments(store_, id, {}, now_).empty());
  exec("UPDATE note SET isLocked = 0 WHERE id = ?", id);
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / id / "old.png"));

  EXPECT_EQ(AttachmentSweep::sweepNoteAttachments(store_, id, {}, now_),
            std::vector<std::string>{"old.png"});
}

TEST_F(AttachmentSweepTest, RefusesIdsThatAreNotFileNames) {
  // "..": the listing would be the library folder itself.
  writeFile(paths_.root / "Attachments" / "stray", "x");
  fs::last_write_time(paths_.root / "Attachments" / "stray", file_clock::from_sys(now_ - hours(1)));
  for (const char* id : {"..", "", "a/b"})
    EXPECT_TRUE(AttachmentSweep::sweepNoteAttachments(store_, id, {}, now_).empty()) << id;
  EXPECT_TRUE(fs::exists(paths_.root / "Attachments" / "stray"));
}

TEST_F(AttachmentSweepTest, LaunchSweepCountsFilesAndPurgesRowsOfNotesWithoutFolders) {
  Note withFolder = insert(newUUIDv7(now_), "a");
  Note withoutFolder = insert(newUUIDv7(now_), "b");
  const auto old = system_clock::now() - hours(1);
  for (const char* name : {"x.png", "y.png"}) {
    writeFile(paths_.attachmentsURL() / withFolder.id / name);
    fs::last_write_time(paths_.attachmentsURL() / withFolder.id / name, file_clock::from_sys(old));
  }
  fs::create_directories(paths_.attachmentsURL() / ".staging");
  softDeletedRow(withoutFolder.id, "gone.png");

  EXPECT_EQ(AttachmentSweep::sweepUnreferencedAttachments(store_), 2u);
  EXPECT_EQ(rows(withoutFolder.id), 0);
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / ".staging"));
}

}  // namespace
}  // namespace kivo::test
