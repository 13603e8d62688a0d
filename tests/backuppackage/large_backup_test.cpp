// Backups of libraries larger than a fixed entry count allows, and the archives whose entries go
// beyond what their own manifest lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive/portable_zip.h"
#include "attachments/locked_work_folder.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "foundation/uuid_text.h"
#include "store/note_rows.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using BK = BackupError::Kind;
using nlohmann::json;

class LargeBackupTest : public test::StoreTest {
 protected:
  LargeBackupTest() : package_(LibraryBackup{db_, paths_}, temp_.path() / "tmp") {
    package_.notifier = nullptr;
  }

  // `count` notes of a few bytes each, in one transaction.
  void fill(int count) {
    db_.write([&](Connection& c) {
      for (int i = 0; i < count; ++i)
        NoteRows::insertNote(c, "n" + std::to_string(i), "n" + std::to_string(i), at(i),
                             std::nullopt);
    });
  }

  std::vector<std::string> hiddenInBackups() {
    std::vector<std::string> out;
    if (!fs::exists(paths_.backupsURL())) return out;
    for (const auto& item : fs::directory_iterator(paths_.backupsURL()))
      if (item.path().filename().string().starts_with(".")) out.push_back(item.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  BackupPackage package_;
};

// Five entries a note: 25,000 notes are past what a fixed bound of 100,000 entries let through.
// The backup is restored into a library of its own, which takes every note.
TEST_F(LargeBackupTest, ALibraryPastAHundredThousandEntriesBacksUpAndRestores) {
  constexpr int kNotes = 25'000;
  fill(kNotes);
  const fs::path backup = package_.createRolling();
  EXPECT_GT(ZipReader(backup).entries().size(), 100'000u);
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});

  const AppPaths other{temp_.path() / "Other"};
  other.createDirectories();
  const AppDatabase db(other.databaseURL());
  BackupPackage restoring(LibraryBackup{db, other}, temp_.path() / "tmp");
  restoring.notifier = nullptr;
  EXPECT_EQ(restoring.restore(backup, BackupRestoreMode::merge).restored, kNotes);
  EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note"), kNotes);
  EXPECT_EQ(test::scalar<std::string>(db, "SELECT text FROM note WHERE id='n24999'"), "n24999");
}

// The bound comes from the archive's own manifest: its files, the manifest itself and two
// folders a note. Anything beyond it is refused before a file is written.
TEST_F(LargeBackupTest, AnArchiveHoldingMoreThanItsManifestListsIsRefusedUnopened) {
  fill(3);
  const fs::path backup = temp_.path() / "good.kivonotes-backup";
  package_.create(backup);
  const fs::path folder = temp_.path() / "package";
  BackupPackage::unpack(backup, folder);
  const BackupManifest manifest = BackupPackage::readManifest(folder);
  EXPECT_EQ(BackupPackage::archiveLimits(manifest).entries,
            static_cast<std::int64_t>(ZipReader(backup).entries().size()))
      << "a package's archive holds exactly what its manifest accounts for";

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    BK expected;
  };
  const std::vector<Case> cases{
      // Empty folders are no files: the package check alone would never see them.
      {"one folder more",
       [](const fs::path& f) { fs::create_directories(f / "n1.textbundle/assets/more"); },
       BK::invalidManifest},
      {"many folders more",
       [](const fs::path& f) {
         for (int i = 0; i < 50; ++i) fs::create_directories(f / ("x" + std::to_string(i)));
       },
       BK::invalidManifest},
      {"no manifest", [](const fs::path& f) { fs::remove(f / "manifest.json"); },
       BK::invalidManifest},
      {"a manifest that is no JSON",
       [](const fs::path& f) { test::putBytes(f / "manifest.json", "{"); }, BK::invalidManifest},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = temp_.path() / ("copy" + std::to_string(n));
    fs::copy(folder, copy, fs::copy_options::recursive);
    c.damage(copy);
    const fs::path file = temp_.path() / ("bad" + std::to_string(n++) + ".kivonotes-backup");
    PortableZIP::create(copy, file, PortableZIP::Limits::backups(1'000));
    const fs::path out = temp_.path() / "out";
    auto error = test::errorOf<BackupError>([&] { BackupPackage::unpack(file, out); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.expected) << error->what();
    EXPECT_FALSE(fs::exists(out));
  }
}

// A backup killed while it staged its package leaves the staging folder: the next one removes
// it, but not the folder of a backup still being written.
TEST_F(LargeBackupTest, TheNextBackupRemovesTheStagingFoldersOfKilledOnesOnly) {
  fill(3);
  LockedWorkFolder inUse(paths_.backupsURL(), ".snapshot-");
  const fs::path killed = paths_.backupsURL() / (".snapshot-" + newUUIDText());
  test::putBytes(killed / "n1.textbundle/text.md", "n1");
  const fs::path backup = package_.createRolling();
  EXPECT_EQ(hiddenInBackups(),
            (std::vector<std::string>{inUse.path().filename().string(),
                                      inUse.path().filename().string() + ".lock"}));
  inUse.remove();
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});
  EXPECT_EQ(package_.inspect(backup).noteCount, 3);

  // A backup stopped on the way leaves nothing either.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(package_.createRolling(stop.get_token()), Cancelled);
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo
