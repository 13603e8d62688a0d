#include "clouddb/cloud_blob_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>

#include "cloud_blob_fixture.h"
#include "clouddb/cloud_database_configuration.h"
#include "crypto/digest.h"
#include "foundation/error.h"
#include "syncwire/sync_wire.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using test::TempDir;

namespace fs = std::filesystem;
using test::cloud::fileBytes;
using test::cloud::kMiB;
using test::cloud::writeBytes;

struct BlobCacheTest : ::testing::Test {
  TempDir dir;
  AppPaths paths{dir.path()};
  CloudBlobCache cache{paths};
  AppDatabase db = AppDatabase::inMemory();

  void SetUp() override { cache.ensureFolders(); }

  // Sets a file's modification time `seconds` before `now`.
  static void age(const fs::path& path, Timestamp now, std::int64_t seconds) {
    auto when =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - seconds;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST(CloudDatabaseConfiguration, ComesFromTheReleaseSwitchesWithBothZones) {
  struct Case {
    nlohmann::json information;
    bool configured;
  } cases[] = {
      {{{"KIVONOTES_CloudKitContainer", "iCloud.com.example.notes"},
        {"KIVONOTES_ICloudSyncAvailable", "YES"}},
       true},
      {{{"KIVONOTES_CloudKitContainer", "iCloud.com.example.notes"},
        {"KIVONOTES_ICloudSyncAvailable", true}},
       true},
      {{{"KIVONOTES_CloudKitContainer", "iCloud.com.example.notes"},
        {"KIVONOTES_ICloudSyncAvailable", "yes"}},
       false},
      {{{"KIVONOTES_CloudKitContainer", "iCloud.com.exa_mple"},
        {"KIVONOTES_ICloudSyncAvailable", "YES"}},
       false},
      {{{"KIVONOTES_CloudKitContainer", 7}, {"KIVONOTES_ICloudSyncAvailable", "YES"}}, false},
      {{{"KIVONOTES_CloudKitContainer", "iCloud.com." + std::string(244, 'a')},
        {"KIVONOTES_ICloudSyncAvailable", "YES"}},
       true},
      {{{"KIVONOTES_CloudKitContainer", "iCloud.com." + std::string(245, 'a')},
        {"KIVONOTES_ICloudSyncAvailable", "YES"}},
       false},
      {nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    auto configuration = CloudDatabaseConfiguration::fromInfo(c.information);
    ASSERT_EQ(configuration.has_value(), c.configured) << c.information.dump();
    if (!configuration) continue;
    EXPECT_EQ(configuration->containerIdentifier,
              c.information["KIVONOTES_CloudKitContainer"].get<std::string>());
    EXPECT_EQ(configuration->zoneName, "KivoNotes");
    EXPECT_EQ(configuration->blobZoneName(), "KivoNotesBlobs");
  }
  EXPECT_FALSE(CloudDatabaseConfiguration::fromInfo(std::nullopt));
  EXPECT_EQ(CloudDatabaseConfiguration::infoKey, "KIVONOTES_CloudKitContainer");
  // The blob zone follows whatever the record zone is called.
  EXPECT_EQ((CloudDatabaseConfiguration{"iCloud.a.b", "Other"}.blobZoneName()), "OtherBlobs");
  EXPECT_NE((CloudDatabaseConfiguration{"iCloud.a.b", "KivoNotes"}),
            (CloudDatabaseConfiguration{"iCloud.a.b", "Other"}));
}

TEST_F(BlobCacheTest, NamesAssembliesByWholeMebibytesAndWorkingFilesByPrefix) {
  const std::string hash(64, 'a');
  EXPECT_EQ(cache.blobURL(hash, 4 * kMiB), paths.root / "CloudBlobs" / ("dl-" + hash + ".4.asm"));
  EXPECT_EQ(cache.blobURL(hash, 5'000'000), paths.root / "CloudBlobs" / ("dl-" + hash + ".4.asm"));
  const auto first = cache.temporaryURL("slice");
  EXPECT_EQ(first.parent_path(), paths.root / "CloudBlobs");
  EXPECT_TRUE(first.filename().string().starts_with("slice-"));
  EXPECT_NE(first, cache.temporaryURL("slice"));
}

TEST_F(BlobCacheTest, PruneDeletesOnlyWhatIsOlderThanTheAge) {
  // Whole seconds, so that an entry exactly a day old is exactly that.
  const Timestamp now = std::chrono::time_point_cast<std::chrono::seconds>(Timestamp::clock::now());
  const fs::path folder = paths.root / "CloudBlobs";
  writeBytes(folder / "kept", "k");
  writeBytes(folder / "old", "o");
  fs::create_directories(folder / "old-folder" / "inside");
  writeBytes(folder / "old-folder" / "inside" / "x", "x");
  age(folder / "kept", now, 86'400);
  age(folder / "old", now, 86'401);
  age(folder / "old-folder", now, 90'000);
  age(folder / "CACHEDIR.TAG", now, 900'000);

  EXPECT_EQ(cache.prune(now, 86'400), 2);
  EXPECT_EQ(test::cloud::entriesOf(folder), (std::vector<std::string>{"CACHEDIR.TAG", "kept"}));

  // A cache that cannot be listed is a failure, not an empty prune.
  fs::remove_all(folder);
  EXPECT_THROW(cache.prune(now, 86'400), FileError);
}

TEST_F(BlobCacheTest, SlicesCopyTheRangeAndFailWhenTheSourceEndsEarly) {
  const fs::path source = dir.path() / "source";
  writeBytes(source, "0123456789");
  const fs::path slice = cache.temporaryURL("slice");

  EXPECT_EQ(cache.copySlice(source, 3, 4, slice, {}), sha256Hex("3456"));
  EXPECT_EQ(fileBytes(slice), "3456");
  EXPECT_EQ(cache.copySlice(source, 3, 0, slice, {}), sha256Hex(""));
  EXPECT_EQ(fileBytes(slice), "");
  try {
    cache.copySlice(source, 11, 1, slice, {});
    FAIL() << "a slice past the end was copied";
  } catch (const CloudBlobError& error) {
    EXPECT_EQ(error, CloudBlobError::sourceUnavailable());
  }
}

TEST_F(BlobCacheTest, APartIsAppendedWholeAndVerifiedOrNotAtAll) {
  const fs::path assembled = cache.blobURL(std::string(64, 'b'), kMiB);
  const fs::path part = cache.temporaryURL("part");
  const std::string bytes = test::cloud::randomBytes(3 * kMiB + 17, 1);
  writeBytes(assembled, "head");
  writeBytes(part, bytes);

  struct Case {
    const char* what;
    std::int64_t size;
    std::string sha;
    CloudBlobCache::StopCheck check;
  } refused[] = {
      {"wrong size", static_cast<std::int64_t>(bytes.size()) - 1, sha256Hex(bytes), {}},
      {"wrong digest", static_cast<std::int64_t>(bytes.size()), sha256Hex("other"), {}},
  };
  for (const auto& c : refused) {
    try {
      cache.appendPart(part, assembled, c.size, c.sha, c.check);
      ADD_FAILURE() << c.what << " was appended";
    } catch (const CloudBlobError& error) {
      EXPECT_EQ(error, CloudBlobError::partDidNotVerify()) << c.what;
    }
    EXPECT_EQ(fileBytes(assembled), "head") << c.what;
  }

  // A stop after the first chunk cuts back what was written.
  int checks = 0;
  EXPECT_THROW(
      cache.appendPart(part, assembled, static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes),
                       [&] {
                         if (++checks == 2) throw Cancelled();
                       }),
      Cancelled);
  EXPECT_EQ(fileBytes(assembled), "head");

  cache.appendPart(part, assembled, static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes), {});
  EXPECT_EQ(fileBytes(assembled), "head" + bytes);
}

TEST_F(BlobCacheTest, ADownloadIsInstalledUnderItsHashAndAGoodCopyIsKept) {
  const std::string bytes = "downloaded blob";
  const std::string hash = sha256Hex(bytes);
  const fs::path installed = paths.root / "SyncDownloads" / hash;

  // An upper-case hash is refused before any file is touched.
  const fs::path upper = cache.temporaryURL("new");
  writeBytes(upper, bytes);
  std::string shouting = hash;
  for (auto& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THROW(cache.writeDownloadedFile(upper, shouting, 15), SyncProtocolError);
  EXPECT_TRUE(fs::exists(upper));

  // A damaged copy there is replaced.
  writeBytes(installed, "damaged");
  EXPECT_EQ(cache.writeDownloadedFile(upper, hash, 15), installed);
  EXPECT_EQ(fileBytes(installed), bytes);
  EXPECT_FALSE(fs::exists(upper));

  // A good copy stays untouched and the new file goes.
  struct stat before {};
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);
  const fs::path again = cache.temporaryURL("new");
  writeBytes(again, bytes);
  EXPECT_EQ(cache.writeDownloadedFile(again, hash, 15), installed);
  struct stat after {};
  ASSERT_EQ(::stat(installed.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(again));
}

TEST_F(BlobCacheTest, ACachedDownloadIsFoundOnlyWhenItVerifies) {
  const std::string bytes = "a blob already here";
  const std::string hash = sha256Hex(bytes);
  EXPECT_FALSE(cache.cachedDownload(hash, db));

  struct Case {
    const char* what;
    std::string rowPath;
    std::string rowFileBytes;
    std::int64_t rowSize;
  } cases[] = {
      {"row file damaged", "SyncBlobs/" + newUUIDText() + ".mch", "not the blob", 19},
      {"row size zero", "SyncBlobs/" + newUUIDText() + ".mch", bytes, 0},
      {"row size too large", "SyncBlobs/" + newUUIDText() + ".mch", bytes, 263'192'577},
  };
  writeBytes(paths.root / "SyncDownloads" / hash, bytes);
  for (const auto& c : cases) {
    writeBytes(paths.root / c.rowPath, c.rowFileBytes);
    db.write([&](Connection& connection) {
      connection.execute(
          "INSERT OR REPLACE INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)", hash,
          c.rowPath, c.rowSize);
    });
    auto found = cache.cachedDownload(hash, db);
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->relativePath, "SyncDownloads/" + hash) << c.what;
  }

  // The row's own file when it is good.
  const std::string good = "SyncBlobs/" + newUUIDText() + ".mch";
  writeBytes(paths.root / good, bytes);
  db.write([&](Connection& connection) {
    connection.execute("UPDATE sync_blob_state SET localPath=?, byteSize=? WHERE hash=?", good,
                       static_cast<std::int64_t>(bytes.size()), hash);
  });
  EXPECT_EQ(cache.cachedDownload(hash, db)->relativePath, good);

  // Nothing that verifies: nothing.
  writeBytes(paths.root / good, "changed!!!!!!!!!!!!");
  writeBytes(paths.root / "SyncDownloads" / hash, "changed too");
  EXPECT_FALSE(cache.cachedDownload(hash, db));
}

}  // namespace
}  // namespace kivo
