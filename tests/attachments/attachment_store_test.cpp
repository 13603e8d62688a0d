#include "attachments/attachment_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attachments/quarantine.h"
#include "crypto/digest.h"
#include "db/note_privacy.h"
#include "db/store_error.h"
#include "foundation/app_paths.h"
#include "foundation/durable_file.h"
#include "foundation/file_operation_error.h"
#include "test_support/attachment_test_support.h"
#include "test_support/error_of.h"

using namespace kivo;
namespace fs = std::filesystem;

namespace {

using namespace kivo::test;
using Names = std::vector<std::string>;
using FileError = AttachmentFiles::FileError;

class AttachmentStoreTest : public ::testing::Test {
 protected:
  AttachmentStoreTest()
      : paths{dir.path() / "Library"},
        database((paths.createDirectories(), paths.databaseURL())),
        store(paths, database) {
    store.files.setClock(clock);
    store.files.setPause([](std::chrono::milliseconds) {});
  }

  void addNote(const std::string& id, bool locked = false) {
    database.write([&](Connection& c) {
      c.execute(
          "INSERT INTO note (id, text, createdAt, modifiedAt, isLocked) VALUES (?, ?, ?, ?, ?)", id,
          "# " + id, clock.now(), clock.now(), locked);
    });
  }
  void addRow(const std::string& noteId, const std::string& filename, bool deleted = false) {
    database.write([&](Connection& c) {
      c.execute(
          "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt, "
          "deletedAt) VALUES (?, ?, ?, ?, ?, ?, ?)",
          noteId + "/" + filename, noteId, filename, AttachmentFiles::filenameKey(filename),
          clock.now(), clock.now(), deleted ? std::optional(clock.now()) : std::nullopt);
    });
  }
  std::int64_t count(const char* table) {
    return database.read([&](Connection& c) {
      return *c.selectOne<std::int64_t>(std::string("SELECT count(*) FROM ") + table);
    });
  }
  fs::path folder(const std::string& noteId) const { return store.files.noteFolder(noteId); }
  Names stored(const std::string& noteId) const { return listNames(folder(noteId)); }
  static std::vector<ImportedAttachment> imported(const Names& names) {
    std::vector<ImportedAttachment> out;
    for (const auto& name : names) out.push_back({name, "bytes of " + name, std::nullopt});
    return out;
  }
  // Nothing staged, recorded or stored.
  void expectUntouched(const std::string& noteId) {
    EXPECT_EQ(count("staging_batch"), 0);
    EXPECT_EQ(listNames(store.files.stagingRoot()), Names{});
    EXPECT_EQ(stored(noteId), Names{});
  }

  TempDir dir;
  ManualClock clock;
  AppPaths paths;
  AppDatabase database;
  AttachmentStore store;
};

TEST(AttachmentStoreNames, SanitizedFilenames) {
  const std::string letters250(250, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c.txt", "a-b-c.txt"},
      {"  ..hidden.txt", "hidden.txt"},
      {"...", "file"},
      {"   ", "file"},
      {"", "file"},
      {"a\tb\x7F\n.txt", "ab.txt"},
      {"\xE2\x80\x83name.txt\xC2\xA0", "name.txt"},
      {letters250 + ".pdf", std::string(196, 'a') + ".pdf"},
      {"x." + letters250, "x." + std::string(30, 'a')},
      {std::string(198, 'a') + "\xC3\xA9\xC3\xA9.pdf", std::string(196, 'a') + ".pdf"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const auto& [proposed, name] : cases)
    EXPECT_EQ(AttachmentStore::sanitizedFilename(std::string_view(proposed)), name) << proposed;
  EXPECT_EQ(AttachmentStore::sanitizedFilename(std::string_view("nul\0.txt", 8)), "nul.txt");
}

TEST_F(AttachmentStoreTest, AddFilesTakesNoNameOfTheFolderOrOfAnyRow) {
  addNote("n1");
  EXPECT_EQ(store.addFiles(imported({"notes.txt", "notes.txt", "README", "README"}), "n1"),
            (Names{"notes.txt", "notes 2.txt", "README", "README 2"}));
  EXPECT_EQ(stored("n1"), (Names{"README", "README 2", "notes 2.txt", "notes.txt"}));
  EXPECT_EQ(readAll(folder("n1") / "notes 2.txt"), "bytes of notes.txt");

  addNote("n2");
  writeFile(folder("n2") / "Photo.PNG", "old");
  addRow("n2", "photo 2.png");
  addRow("n2", "c.txt", /*deleted=*/true);
  EXPECT_EQ(store.addFiles(imported({"photo.png", "c.txt", "a/b:c.txt"}), "n2"),
            (Names{"photo 3.png", "c 2.txt", "a-b-c.txt"}));
  EXPECT_EQ(stored("n2"), (Names{"Photo.PNG", "a-b-c.txt", "c 2.txt", "photo 3.png"}));
  EXPECT_EQ(count("staging_batch"), 0);
  EXPECT_EQ(listNames(store.files.stagingRoot()), Names{});
  EXPECT_TRUE(readQuarantine(folder("n2") / "c 2.txt"));
}

TEST_F(AttachmentStoreTest, EmptyListReturnsAtOnce) {
  addNote("locked", /*locked=*/true);
  EXPECT_EQ(store.addFiles({}, "locked"), Names{});
  EXPECT_EQ(store.addFiles({}, "../not-even-a-name"), Names{});
}

TEST_F(AttachmentStoreTest, RefusalsLeaveFilesAndRowsAsTheyWere) {
  addNote("locked", /*locked=*/true);
  addNote("moving");
  database.write([](Connection& c) {
    c.execute("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES (?, 1, ?)",
              "moving", "[]");
  });
  const auto one = imported({"a.txt"});

  EXPECT_EQ(errorOf<StoreError>([&] { store.addFiles(one, "locked"); }),
            StoreError::noteLocked("locked"));
  EXPECT_EQ(errorOf<StoreError>([&] { store.addData("x", "a.txt", "locked"); }),
            StoreError::noteLocked("locked"));
  expectUntouched("locked");
  EXPECT_EQ(errorOf<NotePrivacyError>([&] { store.addFiles(one, "moving"); })->kind(),
            NotePrivacyError::Kind::cleanupPending);
  EXPECT_EQ(errorOf<NotePrivacyError>([&] { store.addData("x", "a.txt", "moving"); })->kind(),
            NotePrivacyError::Kind::cleanupPending);
  expectUntouched("moving");

  // Names from outside are refused before any file or database work.
  for (const char* noteId : {".staging", "..", "a/b", ""}) {
    EXPECT_EQ(errorOf<FileError>([&] { store.addFiles(one, noteId); }),
              FileError::invalidFilename(noteId));
    EXPECT_EQ(errorOf<FileError>([&] { store.addData("x", "a.txt", noteId); }),
              FileError::invalidFilename(noteId));
  }
  EXPECT_EQ(listNames(store.files.root()), Names{});
  EXPECT_EQ(errorOf<FileError>([&] { store.deleteFile("../x", "moving"); }),
            FileError::invalidFilename("../x"));
}

TEST_F(AttachmentStoreTest, PendingBatchLockedElsewhereIsLeftAlone) {
  addNote("n1");
  auto staged = store.files.stage("n1", imported({"earlier.txt"}));
  database.write([&](Connection& c) { store.files.recordStaging(staged, std::nullopt, c); });
  // The batch's maker still holds its lock, as another process installing it would.
  EXPECT_EQ(errorOf<FileError>([&] { store.addData("x", "a.txt", "n1"); }),
            FileError::batchLocked());
  EXPECT_EQ(count("staging_batch"), 1);
  EXPECT_EQ(stored("n1"), Names{});
  store.files.finishStaged(staged);
  EXPECT_EQ(store.addData("x", "a.txt", "n1"), "a.txt");
}

TEST_F(AttachmentStoreTest, PendingBatchIsRecoveredOnceBeforeTheWrite) {
  addNote("n1");
  // Crashed after the commit: recorded, lock gone, never installed.
  auto staged = store.files.stage("n1", imported({"earlier.txt"}));
  database.write([&](Connection& c) { store.files.recordStaging(staged, std::nullopt, c); });
  staged.lock->release();
  EXPECT_EQ(store.addData("new", "a.txt", "n1"), "a.txt");
  EXPECT_EQ(stored("n1"), (Names{"a.txt", "earlier.txt"}));
  EXPECT_EQ(count("staging_batch"), 0);

  // A row that recovery cannot trust survives it: the write fails and its body never runs.
  database.write([&](Connection& c) {
    c.execute(
        "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES (?, ?, 0, "
        "?, ?)",
        "AAAAAAAA-0000-4000-8000-000000000001", "n1", "not a list", clock.now());
  });
  int runs = 0;
  auto error = errorOf<FileOperationError>(
      [&] { store.withPendingRecovery({"n1"}, [&](Connection&) { ++runs; }); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), FileOperationError::Kind::fileWriteUnknown);
  EXPECT_EQ(error->path(), folder("n1"));
  EXPECT_STREQ(error->what(), "The note's pending attachments could not be recovered.");
  EXPECT_EQ(runs, 0);
  EXPECT_THROW(store.addFiles(imported({"b.txt"}), "n1"), FileOperationError);
  EXPECT_EQ(stored("n1"), (Names{"a.txt", "earlier.txt"}));
}

TEST_F(AttachmentStoreTest, StoredNamesResolveOnlyInsideTheNoteFolder) {
  addNote("n1");
  addNote("locked", /*locked=*/true);
  writeFile(folder("n1") / "a.txt", "a");
  writeFile(folder("n1") / ".hidden", "h");
  fs::create_directories(folder("n1") / "sub");
  fs::create_symlink(folder("n1") / "a.txt", folder("n1") / "link.txt");
  writeFile(folder("locked") / "a.txt", "a");
  writeFile(folder("norow") / "a.txt", "a");
  writeFile(dir.path() / "elsewhere" / "a.txt", "a");
  fs::create_symlink(dir.path() / "elsewhere", folder("linked"));
  writeFile(store.files.stagingRoot() / "a.txt", "a");

  EXPECT_EQ(store.fileURLIfSafe("a.txt", "n1"), folder("n1") / "a.txt");
  EXPECT_EQ(store.fileURLIfSafe(".hidden", "n1"), folder("n1") / ".hidden");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"link.txt", "n1"}, {"sub", "n1"},      {"missing.txt", "n1"}, {"..", "n1"},
      {"a/b", "n1"},      {"", "n1"},         {"a.txt", "linked"},   {"a.txt", ".staging"},
      {"a.txt", ".."},    {"a.txt", "n1/.."},
  };
  for (const auto& [name, noteId] : refused)
    EXPECT_FALSE(store.fileURLIfSafe(name, noteId)) << name << " in " << noteId;

  EXPECT_EQ(store.fileURL("a.txt", "n1"), folder("n1") / "a.txt");
  EXPECT_FALSE(store.fileURL("a.txt", "locked"));
  EXPECT_FALSE(store.fileURL("a.txt", "norow"));
  EXPECT_EQ(errorOf<FileError>([&] { store.deleteFile("link.txt", "n1"); }),
            FileError::invalidFilename("link.txt"));
  EXPECT_TRUE(fs::exists(folder("n1") / "a.txt"));
  store.deleteFile("a.txt", "n1");
  EXPECT_EQ(stored("n1"), (Names{".hidden", "link.txt", "sub"}));
}

TEST_F(AttachmentStoreTest, CopiesBetweenAndWithinNotes) {
  addNote("from");
  addNote("to");
  addNote("locked", /*locked=*/true);
  writeFile(folder("from") / "Photo.PNG", "pixels");
  writeFile(folder("to") / "Photo.PNG", "other");

  EXPECT_EQ(store.copyFile("Photo.PNG", "from", "to"), "Photo 2.PNG");
  EXPECT_EQ(readAll(folder("to") / "Photo 2.PNG"), "pixels");
  EXPECT_EQ(errorOf<StoreError>([&] { store.copyFile("Photo.PNG", "from", "locked"); }),
            StoreError::noteLocked("locked"));
  // The source is checked first.
  addNote("moving");
  database.write([](Connection& c) {
    c.execute("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES (?, 1, ?)",
              "moving", "[]");
  });
  EXPECT_EQ(errorOf<StoreError>([&] { store.copyFile("Photo.PNG", "locked", "moving"); }),
            StoreError::noteLocked("locked"));
  EXPECT_EQ(
      errorOf<NotePrivacyError>([&] { store.copyFile("Photo.PNG", "moving", "locked"); })->kind(),
      NotePrivacyError::Kind::cleanupPending);
  EXPECT_EQ(errorOf<FileError>([&] { store.copyFile("gone.png", "from", "to"); }),
            FileError::invalidFilename("gone.png"));

  // A second name for the same file; a name taken in another case counts as taken.
  EXPECT_EQ(store.addRenamedCopy("Photo.PNG", "holiday.png", "from"), "holiday.png");
  EXPECT_EQ(store.addRenamedCopy("Photo.PNG", "HOLIDAY.png", "from"), "HOLIDAY 2.png");
  EXPECT_EQ(store.addRenamedCopy("Photo.PNG", "photo.png", "from"), "photo 2.png");
  struct stat original {};
  struct stat linked {};
  ASSERT_EQ(::stat((folder("from") / "Photo.PNG").c_str(), &original), 0);
  ASSERT_EQ(::stat((folder("from") / "holiday.png").c_str(), &linked), 0);
  EXPECT_EQ(original.st_ino, linked.st_ino);
  EXPECT_EQ(stored("from"), (Names{"HOLIDAY 2.png", "Photo.PNG", "holiday.png", "photo 2.png"}));
}

TEST_F(AttachmentStoreTest, AddFileStoresACopyUnderItsSanitizedName) {
  addNote("n1");
  const fs::path source = dir.path() / "outside" / "..report:v2.pdf";
  writeFile(source, "%PDF");
  applyQuarantine(newQuarantine(clock), source);
  EXPECT_EQ(store.addFile(source, "n1"), "report-v2.pdf");
  EXPECT_EQ(readAll(folder("n1") / "report-v2.pdf"), "%PDF");
  EXPECT_EQ(readQuarantine(folder("n1") / "report-v2.pdf"), readQuarantine(source));
  EXPECT_EQ(
      test::fileErrorCode([&] { store.addFile(dir.path() / "outside" / "missing.pdf", "n1"); }),
      ENOENT);
}

TEST_F(AttachmentStoreTest, GuardedAddNeedsTheSourceAsSeen) {
  addNote("n1");
  writeFile(folder("n1") / "scan.png", "pixels");
  addRow("n1", "scan.png");
  const AttachmentSourceGuard guard{"scan.png", sha256Hex("pixels"), 1024, 1};

  EXPECT_EQ(store.addFiles(imported({"scan.txt"}), "n1", guard), Names{"scan.txt"});

  auto stale = guard;
  stale.expectedNoteRevision = 2;
  auto otherBytes = guard;
  otherBytes.plaintextSHA256 = sha256Hex("other");
  auto noRow = guard;
  noRow.filename = "unlisted.png";
  writeFile(folder("n1") / "unlisted.png", "pixels");
  for (const auto& changed : {stale, otherBytes, noRow})
    EXPECT_THROW(store.addFiles(imported({"more.txt"}), "n1", changed),
                 AttachmentSourceGuard::Failure);
  EXPECT_EQ(errorOf<StoreError>([&] { store.addFiles(imported({"x.txt"}), "gone", guard); }),
            StoreError::noteNotFound("gone"));
  EXPECT_EQ(stored("n1"), (Names{"scan.png", "scan.txt", "unlisted.png"}));
  EXPECT_EQ(count("staging_batch"), 0);
  EXPECT_EQ(listNames(store.files.stagingRoot()), Names{});
}

}  // namespace
