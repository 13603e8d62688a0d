#include "localcloud/local_cloud_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <fstream>
#include <set>

#include "localcloud/cloud_world.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(fs::relative(entry.path(), folder).string());
  return names;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

LocalCloudError::Kind openFails(const fs::path& folder, std::string* message = nullptr) {
  try {
    LocalCloudDatabase::open(folder);
  } catch (const LocalCloudError& error) {
    if (message != nullptr) *message = error.what();
    return error.kind();
  }
  ADD_FAILURE() << "the folder was opened: " << folder;
  return LocalCloudError::Kind::database;
}

TEST(LocalCloudFolder, IsMadeForThisUserOnly) {
  TempDir dir;
  auto folder = dir.path() / "Cloud";
  auto database = LocalCloudDatabase::open(folder);
  database->createZones({"KivoNotes"});
  auto file = dir.path() / "data.bin";
  std::ofstream(file, std::ios::binary) << "asset bytes";
  auto hash = database->putAsset(file);
  EXPECT_TRUE(LocalCloudDatabase::isAssetHash(hash));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "Assets"), 0700u);
  EXPECT_EQ(modeOf(folder / "cloud.sqlite"), 0600u);
  EXPECT_EQ(modeOf(folder / "changes"), 0600u);
  // Written once, read-only afterwards.
  EXPECT_EQ(modeOf(folder / "Assets" / hash), 0400u);
  EXPECT_EQ(database->putAsset(file), hash);
  EXPECT_EQ(readAll(database->assetPath(hash)), "asset bytes");
}

TEST(LocalCloudFolder, OnlyDisksOfThisComputerAreAccepted) {
  struct Case {
    std::int64_t type;
    bool local;
  };
  for (auto [type, local] :
       {Case{0x6969, false}, Case{0x517B, false}, Case{0xFF534D42, false}, Case{0xFE534D42, false},
        Case{0x65735546, false}, Case{0xEF53, true}, Case{0x01021994, true}, Case{0x9123683E, true},
        Case{0x58465342, true}})
    EXPECT_EQ(LocalCloudDatabase::isLocalFileSystem(type), local) << std::hex << type;
}

TEST(LocalCloudFolder, WorksOnTmpfs) {
  struct statfs disk {};
  if (::statfs("/dev/shm", &disk) != 0 || disk.f_type != 0x01021994)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::string pattern = "/dev/shm/kivo-cloud-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  {
    auto database = LocalCloudDatabase::open(fs::path(pattern) / "Cloud");
    database->createZones({"KivoNotes"});
    auto results = database->write({{"KivoNotes", "r", "Entity", "{}", {}, std::nullopt}}, 0);
    EXPECT_EQ(results.at(0).kind, LocalCloudWriteResult::Kind::saved);
  }
  fs::remove_all(pattern);
}

TEST(LocalCloudFolder, RefusesWhatItCannotUseAndWritesNothing) {
  TempDir dir;
  auto file = dir.path() / "plain";
  std::ofstream(file) << "not a folder";
  std::string message;
  EXPECT_EQ(openFails(file, &message), LocalCloudError::Kind::unusableFolder);
  EXPECT_NE(message.find(file.string()), std::string::npos) << message;
  EXPECT_EQ(readAll(file), "not a folder");

  auto newer = dir.path() / "Newer";
  fs::create_directory(newer);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((newer / "cloud.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE later(x); PRAGMA user_version=2;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  auto before = listing(newer);
  auto bytes = readAll(newer / "cloud.sqlite");
  EXPECT_EQ(openFails(newer, &message), LocalCloudError::Kind::newerVersion);
  EXPECT_EQ(message, "The cloud folder was written by a newer version of Kivo Notes.");
  EXPECT_EQ(listing(newer), before);
  EXPECT_EQ(readAll(newer / "cloud.sqlite"), bytes);
}

TEST(LocalCloudFolder, RecordNamesAreDataAndFileNamesOnlyCheckedHashes) {
  TempDir dir;
  auto folder = dir.path() / "Cloud";
  auto database = LocalCloudDatabase::open(folder);
  database->createZones({"KivoNotes"});
  std::vector<LocalCloudWrite> writes = {
      {"KivoNotes", "..", "Entity", R"({"v":{"int":{"_0":1}}})", {}, std::nullopt},
      {"KivoNotes", "a/b", "Entity", R"({"v":{"int":{"_0":2}}})", {}, std::nullopt},
      {"KivoNotes", "c", "Entity", "{}", {"../cloud.sqlite"}, std::nullopt},
  };
  auto before = listing(folder);
  auto results = database->write(writes, 0);
  EXPECT_EQ(results[0].kind, LocalCloudWriteResult::Kind::saved);
  EXPECT_EQ(results[1].kind, LocalCloudWriteResult::Kind::saved);
  EXPECT_EQ(results[2].kind, LocalCloudWriteResult::Kind::assetNotAvailable);
  auto found = database->records("KivoNotes", {"..", "a/b"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("a/b").fields, R"({"v":{"int":{"_0":2}}})");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_FALSE(fs::exists(folder / "Assets" / "a"));
  EXPECT_THROW(database->assetPath("../cloud.sqlite"), LocalCloudError);
  EXPECT_THROW(database->assetPath(std::string(64, 'A')), LocalCloudError);
  auto after = listing(folder);
  for (const auto& name : after)
    EXPECT_TRUE(before.contains(name) || name.starts_with("cloud.sqlite")) << name;
}

TEST(LocalCloudFolder, ChangesComeInOrderAndExpireWithTheZoneEpoch) {
  TempDir dir;
  auto database = LocalCloudDatabase::open(dir.path() / "Cloud");
  database->createZones({"Z"});
  database->write({{"Z", "one", "Entity", "{}", {}, std::nullopt},
                   {"Z", "two", "Entity", "{}", {}, std::nullopt}},
                  0);
  auto first = database->changes("Z", 0, 0);
  ASSERT_EQ(first.changes.size(), 2u);
  database->deleteRecords("Z", {"two"});
  auto saved = database->write({{"Z", "three", "Entity", "{}", {}, std::nullopt}}, 0);
  ASSERT_EQ(saved[0].kind, LocalCloudWriteResult::Kind::saved);
  auto next = database->changes("Z", first.epoch, first.sequence);
  ASSERT_EQ(next.changes.size(), 2u);
  EXPECT_TRUE(next.changes[0].deleted);
  EXPECT_EQ(next.changes[0].record.name, "two");
  EXPECT_FALSE(next.changes[1].deleted);
  EXPECT_EQ(next.changes[1].record.name, "three");

  database->deleteZone("Z", "userDeletedZone");
  try {
    database->changes("Z", first.epoch, first.sequence);
    ADD_FAILURE() << "a deleted zone gave changes";
  } catch (const LocalCloudError& error) {
    EXPECT_EQ(error.kind(), LocalCloudError::Kind::zoneDeleted);
  }
  database->createZones({"Z"});
  try {
    database->changes("Z", first.epoch, first.sequence);
    ADD_FAILURE() << "a token of the old zone was taken";
  } catch (const LocalCloudError& error) {
    EXPECT_EQ(error.kind(), LocalCloudError::Kind::tokenExpired);
  }
}

TEST(LocalCloudFolder, ALockHeldPastTheBusyTimeoutIsARetryLater) {
  TempDir dir;
  auto database = LocalCloudDatabase::open(dir.path() / "Cloud");
  database->createZones({"Z"});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "Cloud" / "cloud.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    database->write({{"Z", "r", "Entity", "{}", {}, std::nullopt}}, 0);
    ADD_FAILURE() << "the write went through a held lock";
  } catch (const LocalCloudError& error) {
    EXPECT_EQ(error.kind(), LocalCloudError::Kind::retryLater);
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(database->write({{"Z", "r", "Entity", "{}", {}, std::nullopt}}, 0)[0].kind,
            LocalCloudWriteResult::Kind::saved);
}

}  // namespace
}  // namespace kivo::test
