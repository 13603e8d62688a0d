#include "clouddb/cloud_asset_pinner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "cloud_store_fixture.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace kivo::test;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) { return *readFileIfExists(path); }

// Every entry under `root`, relative, folders marked with a trailing "/".
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  return entries;
}

void setAge(const fs::path& file, Timestamp now, std::int64_t seconds) {
  const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                              (now - std::chrono::seconds(seconds)).time_since_epoch())
                              .count();
  const struct utimbuf times { static_cast<time_t>(at), static_cast<time_t>(at) };
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

class CloudAssetPinnerTest : public CloudStoreTest {
 protected:
  CloudRecord recordWith(const std::string& name, std::map<std::string, std::string> assets) {
    CloudRecord record;
    record.name = name;
    record.fields["v"] = CloudValue::integer(1);
    for (const auto& [field, bytes] : assets) {
      const fs::path source = root.path() / "sources" / ("source" + std::to_string(sources++));
      writeFile(source, bytes);
      record.fields[field] = CloudValue::asset(source);
    }
    return record;
  }
  CloudAssetPinner pinner() const {
    return CloudAssetPinner(pinned, [this](const fs::path& folder) {
      flushed.push_back(fs::relative(folder, root.path()).string());
    });
  }

  TempDir root;
  fs::path pinned = root.path() / "CloudPinned";
  mutable std::vector<std::string> flushed;
  int sources = 0;
};

TEST_F(CloudAssetPinnerTest, CopiesEveryAssetDurablyInFieldOrderAndReadsItBackVerified) {
  CloudRecord record = recordWith("e.note.n 1/x", {{"b", "second"}, {"a", "first"}});
  const auto assets = pinner().pin(record);
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].field, "a");
  EXPECT_EQ(assets[1].field, "b");
  for (const CloudPinnedAsset& asset : assets) {
    // The record folder keeps "." and "-"; a slash or a space becomes "_".
    EXPECT_TRUE(asset.path.starts_with("e.note.n_1_x/" + asset.field + "-")) << asset.path;
    EXPECT_EQ(asset.sha256, sha256Hex(asset.field == "a" ? "first" : "second"));
    EXPECT_EQ(pinner().read(asset), asset.field == "a" ? "first" : "second");
  }
  EXPECT_NE(assets[0].path, assets[1].path);
  // Each copy flushes its record folder and the pinned folder; the new pinned folder's parent last.
  EXPECT_EQ(flushed, (std::vector<std::string>{"CloudPinned/e.note.n_1_x", "CloudPinned",
                                               "CloudPinned/e.note.n_1_x", "CloudPinned", "."}));
  EXPECT_TRUE(fs::exists(pinned / "CACHEDIR.TAG"));

  // A copy changed after pinning no longer reads.
  writeFile(pinner().fileURL(assets[0].path), "fist");
  EXPECT_EQ(errorOf<CloudIntakeError>([&] { pinner().read(assets[0]); }),
            CloudIntakeError::pinMismatch(assets[0].path));
  // The folder goes only with its last copy; an unknown path does nothing.
  pinner().removeFiles({assets[0].path, "e.note.n_1_x/none"});
  EXPECT_TRUE(fs::exists(pinned / "e.note.n_1_x"));
  pinner().removeFiles({assets[1].path});
  EXPECT_FALSE(fs::exists(pinned / "e.note.n_1_x"));
  EXPECT_TRUE(fs::exists(pinned));
}

TEST_F(CloudAssetPinnerTest, AFailedPinLeavesNoCopyOfItsOwn) {
  const auto earlier = pinner().pin(recordWith("e.note.kept", {{"cipherAsset", "kept"}}));
  CloudRecord record = recordWith("e.note.n1", {{"a", "first"}, {"b", "second"}});
  fs::remove(*record.fields["b"].asAsset());
  EXPECT_TRUE(errorOf<FileError>([&] { pinner().pin(record); }));
  EXPECT_EQ(listing(pinned),
            (std::set<std::string>{"CACHEDIR.TAG", "e.note.kept/", earlier[0].path}));

  // A copy that reads back differently is refused with the record's name.
  const CloudAssetPinner changing(pinned, {}, [](const fs::path& file) { writeFile(file, "x"); });
  EXPECT_EQ(errorOf<CloudIntakeError>([&] {
              changing.pin(recordWith("e.note.n2", {{"a", "y"}}));
            }),
            CloudIntakeError::pinMismatch("e.note.n2"));
  EXPECT_EQ(listing(pinned),
            (std::set<std::string>{"CACHEDIR.TAG", "e.note.kept/", earlier[0].path}));
}

TEST_F(CloudAssetPinnerTest, RecordAndFieldNamesNeverReachOutsideThePinnedFolder) {
  fs::create_directories(pinned);
  const std::set<std::string> before = listing(root.path());
  std::set<std::string> made;
  for (const std::string name : {"..", ".", "", "a/../../x", "../../etc"}) {
    CloudRecord record = recordWith(name, {{"../f", "bytes"}});
    for (const CloudPinnedAsset& asset : pinner().pin(record)) {
      EXPECT_TRUE(CloudAssetPinner::isContainedPath(asset.path)) << asset.path;
      made.insert("CloudPinned/" + asset.path);
      made.insert("CloudPinned/" + asset.path.substr(0, asset.path.find('/')) + "/");
    }
  }
  std::set<std::string> after = listing(root.path());
  for (const std::string& entry : before) after.erase(entry);
  for (const std::string& entry : made) after.erase(entry);
  std::erase_if(after, [](const std::string& entry) { return entry.starts_with("sources"); });
  EXPECT_TRUE(after.empty()) << *after.begin();
  // Paths handed in are refused unless they name a copy of a record folder.
  for (const std::string path : {"../library.db", "a/../../b", "/etc/passwd", "x", "a/b/c", "./a"})
    EXPECT_EQ(errorOf<CloudIntakeError>([&] { pinner().fileURL(path); }),
              CloudIntakeError::pinMismatch(path))
        << path;
  writeFile(root.path() / "library.db", "keep");
  pinner().removeFiles({"../library.db", "x/../../library.db"});
  EXPECT_EQ(readFile(root.path() / "library.db"), "keep");
}

TEST_F(CloudAssetPinnerTest, TheSweepTakesOnlyDayOldCopiesThatNoRowClaims) {
  bind();
  const auto young = pinner().pin(recordWith("e.note.young", {{"a", "1"}}))[0];
  const auto old = pinner().pin(recordWith("e.note.old", {{"a", "2"}}))[0];
  const auto claimed = pinner().pin(recordWith("e.note.claimed", {{"a", "3"}}))[0];
  const auto stored = pinner().pin(recordWith("e.note.stored", {{"cipherAsset", "4"}}))[0];
  store.quarantineRecord(std::nullopt, {"e.note.claimed", "version:2", 2, "{}"}, {claimed});
  CloudRemoteVersion version = versionOf(noteRef("stored"), "i1", 1, "s1", "");
  version.sealed.reset();
  version.sealedPath = stored.path;
  version.sealedSha256 = stored.sha256;
  version.pinnedAssets = {stored};
  store.storeRemote(std::nullopt, version, CloudDelivery::incremental);
  setAge(pinner().fileURL(young.path), now, 86'399);
  for (const auto& asset : {old, claimed, stored})
    setAge(pinner().fileURL(asset.path), now, 86'400);
  setAge(pinned / "CACHEDIR.TAG", now, 10 * 86'400);

  EXPECT_EQ(pinner().sweep(db, now, 86'400), std::vector<std::string>{old.path});
  EXPECT_EQ(listing(pinned),
            (std::set<std::string>{"CACHEDIR.TAG", "e.note.young/", young.path, "e.note.claimed/",
                                   claimed.path, "e.note.stored/", stored.path}));
}

}  // namespace
