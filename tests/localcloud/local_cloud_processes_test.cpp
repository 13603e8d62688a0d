#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <random>

#include "crypto/digest.h"
#include "localcloud/cloud_world.h"
#include "test_support/child_process.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

CloudDatabaseGateway::Options optionsFor(CloudDevice& device) {
  CloudDatabaseGateway::Options options;
  options.pinDirectory = device.pins.path() / "CloudGatewayPins";
  options.maxBatchItems = 100;
  return options;
}

std::vector<CloudSave> entitySaves(CloudDevice& device, const std::string& prefix, int first,
                                   int count) {
  std::vector<CloudSave> saves;
  for (int i = first; i < first + count; ++i) {
    auto id = prefix + std::to_string(i);
    saves.push_back(saveOf(device, "attempt-" + id, entityRecord(id, "text " + id)));
  }
  return saves;
}

// Another library in another process: args are the folder, then what to do.
KIVO_CHILD_ROUTINE(otherLibrary) {
  CloudDevice device;
  device.gateway =
      std::make_unique<LocalCloudGateway>(args.at(0), device.store, optionsFor(device));
  auto& gateway = *device.gateway;
  gateway.prepare();
  const auto& command = args.at(1);
  if (command == "save") {
    auto saves = entitySaves(device, args.at(2), std::stoi(args.at(3)), std::stoi(args.at(4)));
    gateway.save(saves);
    for (const auto& save : saves)
      if (device.outcome(save.attemptId).kind() != CloudSaveOutcome::Kind::saved) return 2;
    // The folder refuses batches of more than 100: a larger one would have halved the size.
    return gateway.effectiveBatchItems() == 100 ? 0 : 3;
  }
  if (command == "delete") {
    gateway.deleteRecords({args.at(2)});
    return 0;
  }
  if (command == "saveForever") {
    char ready = 'r';
    if (::write(reportFd, &ready, 1) != 1) return 4;
    std::mt19937_64 random(std::random_device{}());
    for (int round = 0;; ++round) {
      std::vector<CloudSave> saves;
      for (int i = 0; i < 100; ++i) {
        auto file = device.pins.path() / ("asset-" + std::to_string(i));
        std::string bytes(16'384, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        auto id = "c" + std::to_string(round) + "-" + std::to_string(i);
        auto record = entityRecord(id);
        record.fields.erase("cipher");
        record.fields["cipherAsset"] = CloudValue::asset(file);
        saves.push_back(saveOf(device, "attempt-" + id, record));
      }
      gateway.save(saves);
    }
  }
  return 5;
}

int runOther(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), folder.string());
  auto child = ChildProcess::start("otherLibrary", args);
  int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalCloudProcesses, TwoLibrariesInTwoProcessesSyncThroughOneFolder) {
  LocalWorld world;
  world.control->setLimits({0, 100, 0, 0});
  CloudDevice b;
  b.gateway = world.gateway(b);
  b.gateway->prepare();

  ASSERT_EQ(runOther(world.folder, {"save", "r", "0", "300"}), 0);
  RecordingSink full;
  b.gateway->fetchChanges(full);
  EXPECT_EQ(full.fullRefetches, 1);
  ASSERT_EQ(full.records.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(full.records[i].name, "e.note.r" + std::to_string(i));
  ASSERT_EQ(full.states.size(), 1u);

  ASSERT_EQ(runOther(world.folder, {"save", "s", "0", "2"}), 0);
  RecordingSink next;
  b.gateway->fetchChanges(next);
  EXPECT_EQ(next.fullRefetches, 0);
  ASSERT_EQ(next.records.size(), 2u);
  EXPECT_EQ(next.records[0].name, "e.note.s0");
  EXPECT_EQ(next.records[1].name, "e.note.s1");

  ASSERT_EQ(runOther(world.folder, {"delete", "e.note.s0"}), 0);
  RecordingSink deletion;
  b.gateway->fetchChanges(deletion);
  EXPECT_TRUE(deletion.records.empty());
  EXPECT_EQ(deletion.deleted, std::vector<std::string>{"e.note.s0"});
}

TEST(LocalCloudProcesses, AnotherProcessesCommitIsAnnouncedAndOurOwnIsNot) {
  LocalWorld world;
  CloudDevice b;
  b.gateway = world.gateway(b);
  b.gateway->prepare();
  b.gateway->save({saveOf(b, "own", entityRecord("own"))});
  ASSERT_EQ(runOther(world.folder, {"save", "t", "0", "1"}), 0);
  auto event = nextEvent(*b.gateway);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, CloudGatewayEvent::remoteChange());
  EXPECT_FALSE(nextEvent(*b.gateway, std::chrono::milliseconds(300)))
      << "our own save or a second announcement raised another event";
}

// Every asset file in the folder is whole and named by its hash.
void expectAssetsWhole(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder / "Assets")) {
    auto name = entry.path().filename().string();
    EXPECT_TRUE(LocalCloudDatabase::isAssetHash(name)) << name;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(sha256Hex(bytes), name);
  }
}

TEST(LocalCloudProcesses, AKilledWriterLeavesWholeBatchesAndWholeAssets) {
  LocalWorld world;
  // A killed writer cannot remove its own folders: it makes them inside one this test removes.
  TempDir childFolders;
  ::setenv("TMPDIR", childFolders.path().c_str(), 1);
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 3; ++run) {
    auto child = ChildProcess::start("otherLibrary", {world.folder.string(), "saveForever"});
    char ready = 0;
    ASSERT_TRUE(child.read(&ready, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    child.kill();
    child.wait();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((world.folder / "cloud.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    std::map<std::string, int> perRound;
    sqlite3_stmt* names = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM record", -1, &names, nullptr);
    while (sqlite3_step(names) == SQLITE_ROW) {
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(names, 0));
      ++perRound[name.substr(0, name.find('-'))];
    }
    sqlite3_finalize(names);
    sqlite3_close(db);
    for (const auto& [round, count] : perRound) EXPECT_EQ(count, 100) << round;
    expectAssetsWhole(world.folder);
    // The next writer finds the folder usable.
    world.control = LocalCloudDatabase::open(world.folder);
    world.control->setLimits({});
  }
}

TEST(LocalCloudProcesses, AnAccountSwitchElsewhereFencesThisLibrary) {
  LocalWorld world;
  CloudDevice b;
  b.gateway = world.gateway(b);
  b.gateway->prepare();
  auto oldHash = sha256Hex(world.control->account().userRecordName);
  auto other = LocalCloudDatabase::open(world.folder);
  other->setAccount({LocalCloudAccountStatus::available, "_someone"});
  ASSERT_TRUE(awaitEvent(*b.gateway, CloudGatewayEvent::accountChanged(
                                         CloudAccountState::available(sha256Hex("_someone")))));
  EXPECT_THROW(b.gateway->resetZones(oldHash), CloudSyncError);
}

}  // namespace
}  // namespace kivo::test
