// A staging folder swapped for a link while a batch is being written: the files and the lock
// stay in the folders the batch opened, nothing reaches the link's target.
#include <gtest/gtest.h>

#include "attachments/attachment_files.h"
#include "attachments/batch_lock.h"
#include "db/app_database.h"
#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

namespace {

struct Library {
  TempDir dir;
  fs::path outside = dir.path() / "outside";
  AppPaths paths{dir.path() / "Library"};
  AppDatabase database;
  AttachmentFiles files;

  Library() : database((paths.createDirectories(), paths.databaseURL())), files(paths, database) {
    files.setPause([](std::chrono::milliseconds) {});
    fs::create_directories(outside);
  }

  // Moves the staging folder aside and puts a link to `outside` in its place, with the folders
  // below it that `file` names, so that a write by path would succeed there.
  void swapStagingFor(const fs::path& file) {
    const fs::path staging = files.stagingRoot();
    const fs::path below = fs::relative(file.parent_path(), staging);
    fs::rename(staging, staging.parent_path() / ".staging.real");
    fs::create_directories(outside / below);
    fs::create_directory_symlink(outside, staging);
  }
};

// The files below a folder, without the folders themselves.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
  std::map<std::string, std::string> files = treeSnapshot(folder);
  std::erase_if(files, [](const auto& item) { return item.second == "<folder>"; });
  return files;
}

}  // namespace

TEST(AttachmentFolderSwap, AStagingCallbackWritesIntoTheFolderItsBatchOpened) {
  Library library;
  fs::path realFile;
  const AttachmentFiles::Staged staged =
      library.files.stageFiles("N", {"photo.png"}, [&](const std::string&, const fs::path& file) {
        realFile = library.files.stagingRoot();
        // What the batch's own path for the file names, before the swap.
        for (const auto& entry : fs::directory_iterator(realFile)) realFile = entry.path();
        realFile = realFile / "N" / "photo.png";
        library.swapStagingFor(realFile);
        putBytes(file, "decrypted");
      });
  ASSERT_EQ(staged.entries.size(), 1u);
  EXPECT_EQ(filesIn(library.outside), (std::map<std::string, std::string>{}));
  const fs::path moved =
      library.paths.attachmentsURL() / ".staging.real" / staged.batchID / "N" / "photo.png";
  EXPECT_EQ(bytesOf(moved), "decrypted");
  library.files.discard(staged);
}

TEST(AttachmentFolderSwap, ABatchLockIsTakenInTheFolderHeldOpen) {
  TempDir dir;
  const fs::path folder = dir.path() / "batch";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  const FolderHandle handle = FolderHandle::open(folder);
  fs::rename(folder, dir.path() / "batch.real");
  fs::create_directory_symlink(outside, folder);

  auto lock = BatchLock::acquire(handle, ".lock", 1);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "batch.real" / ".lock"));
  EXPECT_TRUE(fs::is_empty(outside));
  // Held through the folder, the lock excludes a second taker by either way of naming it.
  EXPECT_EQ(BatchLock::acquire(dir.path() / "batch.real" / ".lock", 1), nullptr);
}

// A staged batch folder swapped for a link to a look-alike outside: installing the batch's
// entries moves nothing out of the look-alike into the note.
TEST(AttachmentFolderSwap, InstallingStagedEntriesNeverFollowsALinkedBatchFolder) {
  Library library;
  AttachmentFiles::Staged staged = library.files.stage("N", {{"photo.png", "real", {}}});
  ASSERT_EQ(staged.entries.size(), 1u);
  const fs::path batch = library.files.stagingRoot() / staged.batchID;
  const fs::path entry = staged.entries[0].path;
  fs::rename(batch, library.outside / "real-batch");
  fs::create_directories(library.outside / "fake" / "N");
  putBytes(library.outside / "fake" / "N" / entry.filename(), "planted");
  fs::create_directory_symlink(library.outside / "fake", batch);

  EXPECT_EQ(library.files.installEntries(staged.entries, "N"), 1);
  EXPECT_FALSE(fs::exists(library.paths.attachmentsURL() / "N" / "photo.png"));
  EXPECT_EQ(bytesOf(library.outside / "fake" / "N" / entry.filename()), "planted");
  fs::remove(batch);
  fs::rename(library.outside / "real-batch", batch);
  library.files.discard(staged);
}

// A batch that names a note as its copy source counts only when the batch folder and its
// marker are the staging area's own, not reached through links.
TEST(AttachmentFolderSwap, ACopySourceIsReadOnlyFromTheStagingAreasOwnFolders) {
  Library library;
  const fs::path staging = library.files.stagingRoot();
  fs::create_directories(staging);
  fs::create_directories(library.outside / "batch" / "N");
  putBytes(library.outside / "batch" / "copy-source", "N");
  putBytes(library.outside / "marker", "N");

  const std::string linkedBatch = "7A1B2C3D-0000-4000-8000-000000000001";
  fs::create_directory_symlink(library.outside / "batch", staging / linkedBatch);
  EXPECT_FALSE(library.files.hasForeignStaging("N"));
  EXPECT_FALSE(library.files.hasStagingEntries("N"));

  const std::string linkedMarker = "7A1B2C3D-0000-4000-8000-000000000002";
  fs::create_directories(staging / linkedMarker);
  fs::create_symlink(library.outside / "marker", staging / linkedMarker / "copy-source");
  EXPECT_FALSE(library.files.hasForeignStaging("N"));

  // The same marker as a file of the batch's own counts.
  const std::string own = "7A1B2C3D-0000-4000-8000-000000000003";
  fs::create_directories(staging / own);
  putBytes(staging / own / "copy-source", "N\n");
  EXPECT_TRUE(library.files.hasForeignStaging("N"));
}
