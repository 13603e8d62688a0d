#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "localcloud/cloud_world.h"

namespace kivo::test {
namespace {

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun tool(const std::filesystem::path& folder, const std::string& arguments) {
  std::string command =
      std::string(KIVO_LOCALCLOUD_TOOL) + " '" + folder.string() + "' " + arguments + " 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class LocalCloudTool : public ::testing::Test {
 protected:
  LocalCloudTool() {
    device.gateway = world.gateway(device);
    device.gateway->prepare();
  }
  LocalWorld world;
  CloudDevice device;
};

TEST_F(LocalCloudTool, AnAccountSwitchReachesTheOtherProcessesGateway) {
  auto oldHash = sha256Hex(world.control->account().userRecordName);
  auto run = tool(world.folder, "account switch _second");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "available _second\n");
  ASSERT_TRUE(awaitEvent(*device.gateway, CloudGatewayEvent::accountChanged(
                                              CloudAccountState::available(sha256Hex("_second")))));
  try {
    device.gateway->resetZones(oldHash);
    ADD_FAILURE() << "the zones of the old user were reset";
  } catch (const CloudSyncError& error) {
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::fenced);
  }
  EXPECT_EQ(tool(world.folder, "account sign-out").output, "noAccount _second\n");
  EXPECT_EQ(tool(world.folder, "account sign-in").output, "available _second\n");
}

TEST_F(LocalCloudTool, ZonesDeletedWithAReasonAreReportedAndRefuseSaves) {
  auto run = tool(world.folder, "zones delete --reason encryptedDataReset");
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(
      awaitEvent(*device.gateway, CloudGatewayEvent::zoneRemoved(ZoneRemoval::encryptedDataReset)));
  device.gateway->save({saveOf(device, "s", entityRecord("s"))});
  EXPECT_EQ(device.outcome("s").kind(), CloudSaveOutcome::Kind::zoneNotFound);
}

TEST_F(LocalCloudTool, LimitsRecordsAndTamperingSteerTheFolder) {
  auto run = tool(world.folder, "limits --quota 1048576 --retry-after 30");
  ASSERT_EQ(run.status, 0) << run.output;
  auto limits = world.control->limits();
  EXPECT_EQ(limits.quotaBytes, 1'048'576);
  EXPECT_GT(limits.retryAfterUntil, 0);
  ASSERT_EQ(tool(world.folder, "limits --retry-after 0").status, 0);

  device.gateway->save({saveOf(device, "s", entityRecord("s", "secret"))});
  ASSERT_EQ(device.outcome("s").kind(), CloudSaveOutcome::Kind::saved);
  run = tool(world.folder, "records");
  EXPECT_NE(run.output.find("KivoNotes\te.note.s\tEntity\t"), std::string::npos) << run.output;
  ASSERT_EQ(tool(world.folder, "tamper e.note.s cipher").status, 0);
  auto tampered = device.gateway->fetchRecords({"e.note.s"}, std::nullopt).at("e.note.s");
  const auto* bytes = tampered.fields.at("cipher").asBytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(*bytes, "secret");
  EXPECT_EQ(bytes->size(), 6u);

  // An asset is damaged for the tampered record alone, not for another holding the same bytes.
  const auto file = device.pins.path() / "asset-source";
  writeFileDurably(file, "asset bytes");
  for (const char* id : {"a1", "a2"}) {
    CloudRecord record = entityRecord(id);
    record.fields.erase("cipher");
    record.fields["cipherAsset"] = CloudValue::asset(file);
    device.gateway->save({saveOf(device, id, record)});
    ASSERT_EQ(device.outcome(id).kind(), CloudSaveOutcome::Kind::saved);
  }
  ASSERT_EQ(tool(world.folder, "tamper e.note.a1 cipherAsset").status, 0);
  auto assetBytes = [&](const std::string& name) {
    auto record = device.gateway->fetchRecords({name}, std::nullopt).at(name);
    return readFileIfExists(*record.fields.at("cipherAsset").asAsset()).value_or("");
  };
  EXPECT_NE(assetBytes("e.note.a1"), "asset bytes");
  EXPECT_EQ(assetBytes("e.note.a1").size(), 11u);
  EXPECT_EQ(assetBytes("e.note.a2"), "asset bytes");

  EXPECT_EQ(tool(world.folder, "tamper e.note.none cipher").status, 1);
  EXPECT_EQ(tool(world.folder, "limits --quota lots").status, 2);
  EXPECT_EQ(tool(world.folder, "fly").status, 2);
}

}  // namespace
}  // namespace kivo::test
