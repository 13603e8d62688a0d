/*
 * Checks the part of an import that comes before any database row: names are validated and
 * escaped, and files are written, given quarantine marks and synced in a locked batch folder.
 * Batches come from stage, stageFiles or copyAttachments, and the tests end them with discard,
 * which removes the folder and releases the lock. After a refusal the staging root is listed,
 * since a failed call must clean up after itself. The last test exercises BatchLock alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "attachments/attachment_files.h"
#include "attachments/quarantine.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "test_support/attachment_test_support.h"
#include "test_support/error_of.h"

using namespace kivo;
namespace fs = std::filesystem;

namespace {

using namespace kivo::test;

class Staging : public test::AttachmentFilesTest {
 protected:
  Staging() {
    files.setPause([](std::chrono::milliseconds) {});
  }
};

// Returns the kind of the FileError that the call throws. Without a throw it reports a failure and
// returns batchLocked, which no caller here expects, so the comparison fails too. Exceptions of
// other types pass through.
AttachmentFiles::FileError::Kind refusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const AttachmentFiles::FileError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no FileError thrown";
  return AttachmentFiles::FileError::Kind::batchLocked;
}

TEST(AttachmentNames, ValidationAndStagedForm) {
  AppDatabase database = AppDatabase::inMemory();
  // Both names are 255 bytes long, the longest that is valid. The one ending in "%" grows to 257
  // bytes once that becomes "%25", so it is a valid name that cannot be staged.
  std::string long255(255, 'a');
  std::string long255Percent = std::string(254, 'a') + "%";
  // The name is a std::string and not a C string, so that the case with an embedded NUL keeps all
  // three of its bytes.
  struct Case {
    std::string name;
    bool valid;   // by the file-name rules
    bool stages;  // also short enough once "%" is escaped
  } cases[] = {
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"", false, false},
      {std::string("a\0b", 3), false, false},
      {std::string(256, 'a'), false, false},
      {long255, true, true},
      {long255Percent, true, false},
      {"  .hidden", true, true},
      {"tab\there", true, true},
  };
  for (const auto& c : cases) {
    bool valid = true;
    try {
      AttachmentFiles::validateFilename(c.name);
    } catch (const AttachmentFiles::FileError& e) {
      valid = false;
      EXPECT_EQ(e, AttachmentFiles::FileError::invalidFilename(c.name));
      EXPECT_EQ(e.message(), "invalid attachment filename '" + c.name + "'");
    }
    EXPECT_EQ(valid, c.valid) << c.name;

    // Each name gets an empty library of its own, so no case can be affected by the files of an
    // earlier one.
    test::TempDir dir;
    AttachmentFiles files(AppPaths{dir.path()}, database);
    bool staged = true;
    try {
      files.discard(files.stage("note", {{c.name, "x", {}}}));
    } catch (const AttachmentFiles::FileError& e) {
      staged = false;
      EXPECT_EQ(e.kind(), AttachmentFiles::FileError::Kind::invalidFilename) << c.name;
    }
    EXPECT_EQ(staged, c.stages) << c.name;
  }

  // Every "%" is escaped, even one already followed by "25": "a%25b" becomes "a%2525b" and returns
  // to exactly "a%25b". Without that, the names "a%b" and "a%25b" could not be told apart in the
  // batch folder.
  struct Escape {
    const char* name;
    const char* staged;
  } escapes[] = {{"50% off.pdf", "50%25 off.pdf"}, {"a%25b", "a%2525b"}, {"%%", "%25%25"}};
  for (const auto& e : escapes) {
    EXPECT_EQ(AttachmentFiles::stagedName(e.name), e.staged);
    EXPECT_EQ(AttachmentFiles::filenameFromStagedName(e.staged), e.name);
  }

  EXPECT_EQ(AttachmentFiles::filenameKey("Photo.PNG"), "photo.png");
  // Decomposed and composed spellings of one name share a key.
  EXPECT_EQ(AttachmentFiles::filenameKey("Cafe\xCC\x81.txt"),
            AttachmentFiles::filenameKey("CAF\xC3\x89.txt"));
}

TEST_F(Staging, StagesIntoALockedBatchFolderAndDiscards) {
  fs::path source = dir.path() / "download.pdf";
  writeFile(source, "src");
  QuarantineProperties foreign = {{"LSQuarantineAgentName", "Browser"}};
  applyQuarantine(foreign, source);

  // The first file names a source and takes over its mark; the second has none and gets a new
  // mark.
  auto staged = files.stage("N1", {{"50% off.pdf", "half", source}, {"b.png", "png", {}}});
  EXPECT_TRUE(
      std::regex_match(staged.batchID, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  EXPECT_EQ(staged.noteId, "N1");
  EXPECT_FALSE(staged.replacing);
  fs::path folder = files.stagingRoot() / staged.batchID / "N1";
  // An entry pairs the plain name with the escaped path, so callers never have to unescape
  // anything.
  EXPECT_EQ(staged.entries, (std::vector<AttachmentFiles::Staged::Entry>{
                                {"50% off.pdf", (folder / "50%25 off.pdf").string()},
                                {"b.png", (folder / "b.png").string()}}));
  EXPECT_EQ(staged.names(), (std::vector<std::string>{"50% off.pdf", "b.png"}));
  EXPECT_EQ(readAll(folder / "50%25 off.pdf"), "half");
  EXPECT_EQ(readQuarantine(folder / "50%25 off.pdf"), foreign);
  EXPECT_EQ(readQuarantine(folder / "b.png"), newQuarantine(clock));

  // The batch's lock excludes every other holder, this process included.
  fs::path lockFile = files.stagingRoot() / staged.batchID / ".lock";
  EXPECT_EQ(BatchLock::acquire(lockFile, 1), nullptr);

  files.discard(staged);
  EXPECT_FALSE(fs::exists(files.stagingRoot() / staged.batchID));
  // Only the batch's own folder is removed. The root stays for other batches.
  EXPECT_TRUE(fs::exists(files.stagingRoot()));
  EXPECT_FALSE(staged.lock->isHeld());
}

TEST_F(Staging, RefusedBatchesLeaveNoFolder) {
  using Kind = AttachmentFiles::FileError::Kind;
  try {
    // The two names differ only in case and so share a key. The error names the second one.
    files.stage("N1", {{"Photo.PNG", "1", {}}, {"photo.png", "2", {}}});
    FAIL() << "duplicate accepted";
  } catch (const AttachmentFiles::FileError& e) {
    EXPECT_EQ(e.kind(), Kind::duplicateFilename);
    EXPECT_EQ(std::string(e.what()), "duplicate attachment filename 'photo.png'");
  }
  // The note id becomes a folder name, so it has to pass the same rules as a file name.
  EXPECT_EQ(refusal([&] { files.stage("..", {{"a", "1", {}}}); }), Kind::invalidFilename);
  // The first file is acceptable, so the refusal must hold for the batch as a whole.
  EXPECT_EQ(refusal([&] {
              files.stage("N1", {{"ok", "1", {}}, {"a/b", "2", {}}});
            }),
            Kind::invalidFilename);
  EXPECT_EQ(refusal([&] {
              // The callback writes nothing, which would be an error of another type. Getting
              // duplicateFilename shows that the names are checked before any file is expected.
              files.stageFiles("N1", {"x", "X"}, [](auto&, auto&) {});
            }),
            Kind::duplicateFilename);
  EXPECT_EQ(listNames(files.stagingRoot()), std::vector<std::string>{});

  // An empty batch has an id but neither folder nor lock, so code that uses the lock must allow
  // for null.
  auto empty = files.stage("N1", {});
  EXPECT_EQ(empty.lock, nullptr);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(fs::exists(files.stagingRoot() / empty.batchID));
}

TEST_F(Staging, StageFilesFlushesWhatTheCallbackWrote) {
  fs::path lockOf;
  QuarantineProperties own = {{"LSQuarantineAgentName", "Sync"}};
  auto staged = files.stageFiles("N1", {"own.txt", "plain.txt"},
                                 [&](const std::string& name, const fs::path& path) {
                                   writeFile(path, name);
                                   // Just one file gets a mark from the callback. stageFiles keeps
                                   // that mark and adds a new one to the other file.
                                   if (name == "own.txt") applyQuarantine(own, path);
                                 });
  fs::path folder = files.stagingRoot() / staged.batchID / "N1";
  EXPECT_EQ(readAll(folder / "plain.txt"), "plain.txt");
  EXPECT_EQ(readQuarantine(folder / "own.txt"), own);
  EXPECT_EQ(readQuarantine(folder / "plain.txt"), newQuarantine(clock));
  files.discard(staged);

  // A callback that writes nothing, or throws, leaves no batch behind.
  EXPECT_THROW(files.stageFiles("N1", {"a", "b"},
                                [&](const std::string& name, const fs::path& path) {
                                  if (name == "a") writeFile(path, "a");
                                }),
               kivo::FileError);
  // The callback's own exception reaches the caller unchanged.
  EXPECT_THROW(files.stageFiles("N1", {"a"},
                                [](auto&, auto&) { throw std::runtime_error("download failed"); }),
               std::runtime_error);
  EXPECT_EQ(listNames(files.stagingRoot()), std::vector<std::string>{});
}

TEST_F(Staging, SyncingStagedBatchesSyncsTheirFilesAndFoldersAndNothingElse) {
  const auto write = [](const std::string& name, const fs::path& path) { writeFile(path, name); };
  // Written with its sync: not asked for again.
  const auto other = files.stageFiles("N0", {"kept.txt"}, write);
  // The final false leaves the syncing to a later syncStaged call. The middle batch is empty and
  // has no folder to sync.
  const std::vector<AttachmentFiles::Staged> batches = {
      files.stageFiles("N1", {"a.txt", "b%.txt"}, write, false),
      files.stageFiles("N2", {}, write, false), files.stageFiles("N3", {"c.txt"}, write, false)};
  // A multiset, so that syncing the same path twice shows up as a difference.
  std::multiset<std::string> synced;
  // Installed after staging, so it sees only what syncStaged does. It still calls fsync and passes
  // the result on.
  files.setSync([&](int fd, const fs::path& path) {
    synced.insert(path.string());
    return ::fsync(fd);
  });
  files.syncStaged(batches);
  // A new folder survives a crash only once the directory that names it is synced, so the root and
  // its parent belong to the set.
  std::multiset<std::string> expected = {files.stagingRoot().string(),
                                         files.stagingRoot().parent_path().string()};
  for (const auto& staged : {batches[0], batches[2]}) {
    const fs::path batch = files.stagingRoot() / staged.batchID;
    expected.insert({batch.string(), (batch / staged.noteId).string()});
    for (const auto& entry : staged.entries) expected.insert(entry.path);
  }
  // Nine paths: the root and its parent, two folders for each of the two batches with files, and
  // three files.
  EXPECT_EQ(expected.size(), 9u);
  EXPECT_EQ(synced, expected);

  // Nothing staged: nothing synced. A failed sync is an error naming the file.
  synced.clear();
  files.syncStaged({batches[1]});
  EXPECT_TRUE(synced.empty());
  // Imitates a failing fsync, with -1 and errno set, for c.txt alone.
  files.setSync([&](int, const fs::path& path) {
    if (path.filename() != "c.txt") return 0;
    errno = EIO;
    return -1;
  });
  const auto error = test::errorOf<kivo::FileError>([&] { files.syncStaged(batches); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "fsync");
  EXPECT_EQ(error->path(), batches[2].entries[0].path);
  EXPECT_EQ(error->code(), EIO);
  for (const auto& staged : batches) files.discard(staged);
  files.discard(other);
}

TEST_F(Staging, CopiesAnotherNotesVisibleFilesWithTheirMarks) {
  fs::path source = files.noteFolder("SRC");
  fs::create_directories(source);
  writeFile(source / "b.txt", "bee");
  writeFile(source / "a.txt", "ay");
  writeFile(source / ".DS_Store", "hidden");
  ::chmod((source / "a.txt").c_str(), 0600);
  QuarantineProperties foreign = {{"LSQuarantineAgentName", "Mail"}};
  applyQuarantine(foreign, source / "a.txt");

  // Names come back sorted although b.txt was written first, and the dot file is left out.
  auto staged = files.copyAttachments("SRC", "DST");
  ASSERT_TRUE(staged.has_value());
  fs::path folder = files.stagingRoot() / staged->batchID / "DST";
  EXPECT_EQ(staged->recordedNames, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(staged->entries.size(), 2u);
  // Every copy succeeded, so there is no source to remember for a repair.
  EXPECT_FALSE(staged->copySource.has_value());
  EXPECT_EQ(readAll(folder / "a.txt"), "ay");
  // The copy keeps the restricted 0600 mode of its source.
  EXPECT_EQ(fs::status(folder / "a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readQuarantine(folder / "a.txt"), foreign);
  EXPECT_EQ(readQuarantine(folder / "b.txt"), newQuarantine(clock));
  files.discard(*staged);

  // Nothing visible to copy: no batch at all.
  fs::create_directories(files.noteFolder("DOTS"));
  writeFile(files.noteFolder("DOTS") / ".hidden", "x");
  EXPECT_EQ(files.copyAttachments("DOTS", "DST"), std::nullopt);
  EXPECT_EQ(files.copyAttachments("MISSING", "DST"), std::nullopt);
  EXPECT_EQ(listNames(files.stagingRoot()), std::vector<std::string>{});
}

TEST_F(Staging, FailedCopyIsRecordedForRepair) {
  fs::path source = files.noteFolder("SRC");
  fs::create_directories(source / "b.txt");  // a folder cannot be copied as a file
  writeFile(source / "a.txt", "ay");
  ScopedLogCapture logs;

  auto staged = files.copyAttachments("SRC", "DST");
  ASSERT_TRUE(staged.has_value());
  // Both name lists include the failed b.txt, while entries holds only what is really in the batch
  // folder.
  EXPECT_EQ(staged->recordedNames, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(staged->names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  ASSERT_EQ(staged->entries.size(), 1u);
  EXPECT_EQ(staged->copySource, "SRC");
  // The source's id is also kept on disk in the batch folder, next to the staged files.
  EXPECT_EQ(readAll(files.stagingRoot() / staged->batchID / "copy-source"), "SRC");
  EXPECT_EQ(logs.count(LogLevel::error, "note DST: attachment not copied: "), 1u);
  files.discard(*staged);

  // An unsafe source or target stages nothing.
  EXPECT_EQ(files.copyAttachments("SRC", ".."), std::nullopt);
  EXPECT_EQ(logs.count(LogLevel::error, "note ..: attachment copy not staged: "), 1u);
  EXPECT_EQ(listNames(files.stagingRoot()), std::vector<std::string>{});
}

TEST(BatchLockTest, ExcludesOtherOpensAndRetriesAsAsked) {
  test::TempDir dir;
  fs::path path = dir.path() / ".lock";
  auto held = BatchLock::acquire(path, 1);
  ASSERT_NE(held, nullptr);

  int pauses = 0;
  auto count = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(10));
    ++pauses;
  };
  // The count is of attempts, not of retries: one attempt never pauses, and twenty have 19 pauses
  // of 10 ms between them.
  EXPECT_EQ(BatchLock::acquire(path, 1, count), nullptr);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(BatchLock::acquire(path, 20, count), nullptr);
  EXPECT_EQ(pauses, 19);

  held->release();
  // A second release must do no harm, and the lock can be taken again afterwards.
  held->release();
  EXPECT_NE(BatchLock::acquire(path, 1), nullptr);

  fs::create_directories(dir.path() / "dir");
  // A null result means that somebody else holds the lock. A path that cannot be opened as a lock
  // file is an error instead.
  EXPECT_EQ(test::fileErrorCode([&] { BatchLock::acquire(dir.path() / "dir", 1); }), EISDIR);
  // The link is refused although its target is a usable lock file, so a lock is never taken
  // through a symlink.
  fs::create_symlink(path, dir.path() / "link");
  EXPECT_EQ(test::fileErrorCode([&] { BatchLock::acquire(dir.path() / "link", 1); }), ELOOP);
}

}  // namespace
