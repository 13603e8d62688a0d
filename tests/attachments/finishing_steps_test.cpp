#include <gtest/gtest.h>

#include "attachments/attachment_files.h"
#include "attachments/quarantine.h"
#include "foundation/log.h"
#include "test_support/attachment_test_support.h"

using namespace kivo;
namespace fs = std::filesystem;

namespace {

using namespace kivo::test;

using Names = std::vector<std::string>;

class FinishingSteps : public test::AttachmentFilesTest {
 protected:
  fs::path staged(const std::string& name) const {
    return files.stagingRoot() / kBatch / "N" / AttachmentFiles::stagedName(name);
  }
  static constexpr const char* kBatch = "0B5E1C3A-0000-4000-8000-000000000001";
};

TEST_F(FinishingSteps, InstallMovesWhatItCanAndLeavesTheRestStaged) {
  writeFile(staged("a.txt"), "new a");
  writeFile(staged("50% off.pdf"), "pdf");
  writeFile(staged("blocked"), "b");
  writeFile(files.noteFolder("N") / "a.txt", "old a");
  writeFile(files.noteFolder("N") / "blocked" / "inside", "a folder in the way");
  ScopedLogCapture logs;

  auto entries = files.stagedEntries(kBatch, "N");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(files.installEntries(entries, "N"), 1);
  EXPECT_EQ(readAll(files.noteFolder("N") / "a.txt"), "new a");
  EXPECT_EQ(readAll(files.noteFolder("N") / "50% off.pdf"), "pdf");
  EXPECT_TRUE(readQuarantine(files.noteFolder("N") / "50% off.pdf").has_value());
  EXPECT_EQ(files.stagedEntries(kBatch, "N"),
            (std::vector<AttachmentFiles::Staged::Entry>{{"blocked", staged("blocked").string()}}));
  EXPECT_EQ(logs.count(LogLevel::error, "note N: attachment not moved into place (errno "), 1u);

  // Nothing to move creates nothing.
  EXPECT_EQ(files.installEntries({}, "EMPTY"), 0);
  EXPECT_FALSE(fs::exists(files.noteFolder("EMPTY")));
}

TEST_F(FinishingSteps, StaleRemovalKeepsNamesByKeyOnly) {
  for (const char* name : {"Photo.PNG", "keep.txt", "old.txt", ".hidden"})
    writeFile(files.noteFolder("N") / name, name);
  writeFile(files.noteFolder("N") / "sub" / "x", "x");

  files.removeStale("N", {"photo.png", "keep.txt", "never-there.txt"});
  EXPECT_EQ(listNames(files.noteFolder("N")), (Names{"Photo.PNG", "keep.txt"}));
  files.removeStale("MISSING", {});  // an unlistable folder is left alone
}

TEST_F(FinishingSteps, CopyRepairFetchesOnlyWhatIsMissing) {
  writeFile(files.noteFolder("SRC") / "a.txt", "a");
  writeFile(files.noteFolder("SRC") / "b%.txt", "b");
  writeFile(files.noteFolder("SRC") / "c.txt", "c");
  writeFile(files.noteFolder("N") / "A.TXT", "already installed");
  writeFile(files.stagingRoot() / kBatch / "copy-source", "SRC\n");
  writeFile(staged("c.txt"), "already staged");

  EXPECT_EQ(files.repairCopies(kBatch, "N", "  SRC\n", {"a.txt", "b%.txt", "c.txt", "gone.txt"}),
            0);
  EXPECT_EQ(readAll(staged("b%.txt")), "b");
  EXPECT_EQ(readAll(staged("c.txt")), "already staged");
  EXPECT_FALSE(fs::exists(staged("a.txt")));
  EXPECT_FALSE(fs::exists(files.stagingRoot() / kBatch / "copy-source"));
}

TEST_F(FinishingSteps, CopyRepairCountsFailuresAndKeepsItsMarker) {
  writeFile(files.noteFolder("SRC") / "dir" / "x", "a folder cannot be copied as a file");
  writeFile(files.stagingRoot() / kBatch / "copy-source", "SRC");
  ScopedLogCapture logs;
  EXPECT_EQ(files.repairCopies(kBatch, "N", "SRC", {"dir"}), 1);
  EXPECT_TRUE(fs::exists(files.stagingRoot() / kBatch / "copy-source"));
  EXPECT_EQ(logs.count(LogLevel::error, "note N: attachment copy repair failed: "), 1u);

  // A source that is not a plain name copies nothing and keeps the marker.
  writeFile(dir.path() / "outside.txt", "secret");
  EXPECT_EQ(files.repairCopies(kBatch, "N", "..", {"outside.txt"}), 0);
  EXPECT_FALSE(fs::exists(staged("outside.txt")));
  EXPECT_TRUE(fs::exists(files.stagingRoot() / kBatch / "copy-source"));
}

TEST_F(FinishingSteps, IdentifiersThatAreNotNamesTouchNothing) {
  writeFile(dir.path() / "library-file", "must survive");
  writeFile(files.noteFolder("N") / "a", "a");
  ScopedLogCapture logs;
  for (const char* bad : {"..", ".", "", "a/b"}) {
    files.removeStale(bad, {});
    EXPECT_TRUE(files.stagedEntries(bad, "N").empty()) << bad;
    EXPECT_EQ(files.installEntries({{"a", (files.noteFolder("N") / "a").string()}}, bad), 1) << bad;
  }
  EXPECT_EQ(readAll(dir.path() / "library-file"), "must survive");
  EXPECT_EQ(readAll(files.noteFolder("N") / "a"), "a");
  EXPECT_EQ(logs.count(LogLevel::error, "is not a file name"), 12u);
}

}  // namespace
