#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "store/attachment_sweep.h"
#include "store/import_records.h"
#include "store/note_rows.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using HostileInputTest = StoreTest;

TEST_F(HostileInputTest, NoteIdsThatCannotNameFilesAreRefusedWhereTheyEnter) {
  const std::string refused[] = {
      "",
      ".",
      "..",
      "a/b",
      "/abs",
      std::string("a\0b", 3),
      "a\\b",
      ".staging",  // would name the attachments' staging folder
      std::string(201, 'x'),
      std::string(300, 'x'),
  };
  ImportedNoteDraft draft;
  draft.text = "imported";
  for (const auto& id : refused) {
    SCOPED_TRACE("id of " + std::to_string(id.size()) + " bytes: " + id);
    EXPECT_EQ(refusal([&] { insert(id, "x"); }), StoreError::invalidNoteId(id));
    EXPECT_EQ(refusal([&] {
                db_.write([&](Connection& c) {
                  return ImportRecords::insertImportedNote(c, draft, id, std::nullopt);
                });
              }),
              StoreError::invalidNoteId(id));
  }
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM note"), 0);
  // Plain names are fine, up to the length that leaves room for the journal's suffixes.
  for (const std::string& id : {std::string("0190C0DE-0000-7000-8000-000000000001"),
                                std::string("n\xC3\xA9 1"), std::string(200, 'x')})
    EXPECT_EQ(insert(id, "x").id, id);
}

// A library in a private folder with one planted link to a folder outside it.
struct LinkedStore {
  TempDir temp;
  fs::path outside = temp.path() / "outside";
  AppPaths paths{temp.path() / "Library"};
  AppDatabase db;
  NoteStore store;

  explicit LinkedStore(const fs::path& linkBelowLibrary)
      : db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        store(db, std::make_shared<ChangeNotifier>("db-changed", temp.path() / "notify"), paths) {
    db.write([](Connection& c) { NoteRows::insertNote(c, "N", "no references", Timestamp{}); });
    linkToOutsideFolder(paths.root / linkBelowLibrary, outside,
                        {"photo.png", "N/photo.png", "N.jsonl", "N.base", "gone.jsonl"});
  }
};

TEST(NoteFileLinks, StoreOperationsNeverFollowALinkInTheLibrary) {
  const Timestamp muchLater = Timestamp{} + std::chrono::hours(24 * 365 * 60);
  const struct Case {
    const char* name;
    const char* link;  // below the library folder
    bool logs;
    std::function<void(LinkedStore&)> run;
  } cases[] = {
      {"sweep of a linked note folder", "Attachments/N", true,
       [&](LinkedStore& s) {
         EXPECT_TRUE(AttachmentSweep::sweepNoteAttachments(s.store, "N", {}, muchLater).empty());
       }},
      {"deletion of a note whose folder is a link", "Attachments/N", false,
       [](LinkedStore& s) {
         s.store.deletePermanently({"N"});
         EXPECT_FALSE(s.store.note("N"));
         // Only the link itself goes.
         EXPECT_FALSE(fs::exists(fs::symlink_status(s.paths.attachmentsURL() / "N")));
       }},
      {"sweep of a linked attachments folder", "Attachments", true,
       [&](LinkedStore& s) {
         EXPECT_EQ(AttachmentSweep::sweepUnreferencedAttachments(s.store), 0u);
         EXPECT_TRUE(AttachmentSweep::sweepNoteAttachments(s.store, "N", {}, muchLater).empty());
       }},
      {"deletion with a linked attachments folder", "Attachments", true,
       [](LinkedStore& s) {
         s.store.deletePermanently({"N"});
         EXPECT_FALSE(s.store.note("N"));
       }},
      {"deletion with a linked journal folder", "Journal", true,
       [](LinkedStore& s) { s.store.deletePermanently({"N"}); }},
      {"leftovers with a linked journal folder", "Journal", false,
       [](LinkedStore& s) { EXPECT_THROW(s.store.discardLeftovers("gone"), FileError); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedStore library(c.link);
    const auto before = treeSnapshot(library.outside);
    ScopedLogCapture log;
    c.run(library);
    EXPECT_EQ(treeSnapshot(library.outside), before);
    if (c.logs) {
      EXPECT_GE(log.count(LogLevel::error, "is a symbolic link"), 1u);
    }
  }
}

}  // namespace
}  // namespace kivo::test
