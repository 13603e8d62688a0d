#include <gtest/gtest.h>

#include <functional>

#include "attachments/attachment_files.h"
#include "db/app_database.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "test_support/attachment_test_support.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"

using namespace kivo;
namespace fs = std::filesystem;

namespace {

using namespace kivo::test;

constexpr const char* kBatch = "AAAAAAAA-0000-4000-8000-000000000001";

// A library whose folders hold one planted symbolic link to a folder outside it.
struct LinkedLibrary {
  TempDir dir;
  fs::path outside = dir.path() / "outside";
  AppPaths paths{dir.path() / "Library"};
  AppDatabase database;
  AttachmentFiles files;

  explicit LinkedLibrary(const fs::path& linkBelowLibrary)
      : database((paths.createDirectories(), paths.databaseURL())), files(paths, database) {
    files.setPause([](std::chrono::milliseconds) {});
    for (const char* id : {"N", "M"}) {
      database.write([&](Connection& c) {
        c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id, "x",
                  Timestamp{}, Timestamp{});
      });
    }
    // What each link would reach: a note's files, files at the top, an unrecorded batch.
    linkToOutsideFolder(paths.root / linkBelowLibrary, outside,
                        {"photo.png", "notes.txt", "N/photo.png", "N/notes.txt",
                         "AAAAAAAA-0000-4000-8000-000000000001/N/photo.png",
                         "BBBBBBBB-0000-4000-8000-000000000002/.lock"});
  }

  void recordBatch(const std::string& noteId, bool replacing, const std::string& names) {
    database.write([&](Connection& c) {
      c.execute(
          "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES (?, ?, "
          "?, ?, ?)",
          kBatch, noteId, replacing, names, Timestamp{});
    });
  }
  std::int64_t batchRows() {
    return database.read([](Connection& c) {
      return *c.selectOne<std::int64_t>("SELECT count(*) FROM staging_batch");
    });
  }
};

}  // namespace

// Every operation that lists, writes, moves or deletes in a note's folder or the staging folder
// refuses a link on its way and leaves the outside folder exactly as it was.
TEST(LibraryLinks, AttachmentOperationsNeverFollowALink) {
  const struct Case {
    const char* name;
    const char* link;  // below the library folder
    std::function<void(LinkedLibrary&)> run;
  } cases[] = {
      {"stale removal in a linked note folder", "Attachments/N",
       [](LinkedLibrary& l) { l.files.removeStale("N", {"keep.png"}); }},
      {"replacing import into a linked note folder", "Attachments/N",
       [](LinkedLibrary& l) {
         l.files.installImported("N", {{"photo.png", "new", {}}}, true, [](Connection&) {});
         // Refused at finishing: the batch stays recorded for a later look, and recovery
         // skips it for the same reason.
         EXPECT_EQ(l.batchRows(), 1);
         EXPECT_EQ(l.files.recoverStaging(), (AttachmentFiles::Recovery{.skipped = 1}));
       }},
      {"direct import into a linked note folder", "Attachments/N",
       [](LinkedLibrary& l) {
         EXPECT_EQ(
             fileErrorCode([&] { l.files.addImported("new", "photo.png", "N", std::nullopt); }),
             ELOOP);
         EXPECT_EQ(listNames(l.files.stagingRoot()), std::vector<std::string>{});
       }},
      {"copy from a linked note folder", "Attachments/N",
       [](LinkedLibrary& l) { EXPECT_FALSE(l.files.copyAttachments("N", "M")); }},
      {"recovery of a batch for a linked note folder", "Attachments/N",
       [](LinkedLibrary& l) {
         l.recordBatch("N", true, R"(["x.png"])");
         writeFile(l.files.stagingRoot() / kBatch / "N" / "x.png", "staged");
         EXPECT_EQ(l.files.recoverStaging(), (AttachmentFiles::Recovery{.skipped = 1}));
         EXPECT_EQ(readAll(l.files.stagingRoot() / kBatch / "N" / "x.png"), "staged");
       }},
      {"recovery of a linked batch folder",
       "Attachments/.staging/AAAAAAAA-0000-4000-8000-000000000001",
       [](LinkedLibrary& l) {
         // The batch folder reaches outside/N: its files must not be moved into the note.
         l.recordBatch("N", true, R"(["photo.png"])");
         EXPECT_EQ(l.files.recoverStaging(), (AttachmentFiles::Recovery{.skipped = 1}));
         EXPECT_FALSE(fs::exists(l.files.noteFolder("N") / "photo.png"));
       }},
      {"staging and recovery with a linked staging folder", "Attachments/.staging",
       [](LinkedLibrary& l) {
         EXPECT_EQ(fileErrorCode([&] { l.files.stage("N", {{"a.png", "a", {}}}); }), ELOOP);
         EXPECT_EQ(l.files.recoverStaging(), AttachmentFiles::Recovery{});
       }},
      {"every step with a linked attachments folder", "Attachments",
       [](LinkedLibrary& l) {
         EXPECT_EQ(fileErrorCode([&] { l.files.stage("N", {{"a.png", "a", {}}}); }), ELOOP);
         EXPECT_EQ(
             fileErrorCode([&] { l.files.addImported("new", "photo.png", "N", std::nullopt); }),
             ELOOP);
         l.files.removeStale("N", {});
         EXPECT_FALSE(l.files.copyAttachments("N", "M"));
         l.recordBatch("N", true, "[]");
         EXPECT_EQ(l.files.recoverStaging(), (AttachmentFiles::Recovery{.skipped = 1}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedLibrary library(c.link);
    const auto before = treeSnapshot(library.outside);
    ScopedLogCapture log;
    c.run(library);
    EXPECT_EQ(treeSnapshot(library.outside), before);
    EXPECT_GE(log.count(LogLevel::error, "is a symbolic link"), 1u);
  }
}
