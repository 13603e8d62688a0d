#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clouddb/cloud_database_gateway.h"
#include "cloudsync/cloud_sync_fixture.h"
#include "test_support/child_process.h"

namespace kivo {
namespace {

using Kind = CloudSyncState::Kind;

CloudDatabaseGateway::Options gatewayOptions(const std::filesystem::path& pins) {
  CloudDatabaseGateway::Options options;
  options.pinDirectory = pins;
  return options;
}

// One process's coordinator over the library and the cloud folder, with the account seed in its
// own keyring.
struct Process {
  Process(const AppPaths& paths, const std::filesystem::path& cloud,
          std::shared_ptr<CrashPoint> crash)
      : db(paths.databaseURL()),
        gatewayStore(db),
        gateway(cloud, gatewayStore, gatewayOptions(paths.root / "CloudGatewayPins")),
        library(db, paths),
        coordinator(CloudSyncCoordinator::Services{
            .library = library,
            .gateway = gateway,
            .seeds = seeds,
            .probe = seeds,
            .configuration = CloudDatabaseConfiguration{"iCloud.test.kivo", "KivoNotes"},
            .blobSettings = {},
            .clock = clock,
            .crash = std::move(crash),
            .checkpoint = nullptr,
            .appBuild = std::nullopt,
            .cancelOperations = [this] { gateway.cancelOperations(); },
        }) {}

  AppDatabase db;
  CloudSyncStore gatewayStore;
  LocalCloudGateway gateway;
  test::TestSyncLibrary library;
  std::shared_ptr<InMemoryCloudKeyring> keychain = std::make_shared<InMemoryCloudKeyring>();
  InMemoryCloudKeySeedStore seeds{keychain, "library.crash"};
  SystemClock clock;
  CloudSyncCoordinator coordinator;
};

// args: library root, cloud folder, account id, vault key, master key, label. Dies there.
KIVO_CHILD_ROUTINE(cycleUntilKilledChild) {
  const AppPaths paths{args.at(0)};
  auto crash = std::make_shared<CrashPoint>();
  crash->arm(args.at(5), 0, CrashPoint::Mode::kill);
  Process process(paths, args.at(1), crash);
  const AccountKeys keys{args.at(2), SymmetricKey(SyncWire::base64URLDecode(args.at(3))),
                         SymmetricKey(SyncWire::base64URLDecode(args.at(4)))};
  process.seeds.saveSeed(keys.masterKey.bytes(), keys.accountID);
  const CloudSyncSession session = process.coordinator.makeSession(keys);
  session.runCycle(true, nullptr, std::nullopt);
  return 5;
}

class CloudSyncCrashTest : public test::StoreTest {
 protected:
  std::int64_t zoneSequence(LocalCloudGateway& gateway) {
    for (const auto& zone : gateway.database().zones())
      if (zone.name == "KivoNotes") return zone.sequence;
    return 0;
  }

  std::filesystem::path cloud_ = temp_.path() / "Cloud";
};

TEST_F(CloudSyncCrashTest, ACycleKilledAtAnyStepIsFinishedByTheNextWithNothingSentTwice) {
  std::optional<AccountKeys> created;
  {
    Process setup(paths_, cloud_, CrashPoint::disabled());
    setup.gateway.prepare();
    created = setup.coordinator.resolveKeys(RecoveryChoice::acknowledgedRisk(), true).keys;
    ASSERT_TRUE(created.has_value());
    CloudSyncStore(db_).bindAccount(created->accountID, "iCloud.test.kivo", "KivoNotes",
                                    setup.gateway.accountState().userHash);
    exec("UPDATE sync_control SET enabled=1 WHERE id=1");
    exec("UPDATE ck_state SET switchedOn=1 WHERE id=1");
  }
  const AccountKeys keys = *created;
  // Another computer of the account, over the same folder.
  AppDatabase otherDb = AppDatabase::inMemory();
  CloudSyncStore otherStore(otherDb);
  LocalCloudGateway other(cloud_, otherStore, gatewayOptions(temp_.path() / "OtherPins"));
  other.prepare();
  const CloudPayloadSealer sealer(keys.accountID, keys.vaultKey);

  const char* labels[] = {"cycle.begin", "cycle.afterFetch", "cycle.afterApply",
                          "cycle.beforeUpload", "cycle.afterUpload"};
  int round = 0;
  for (const char* label : labels) {
    SCOPED_TRACE(label);
    const std::string prefix = "r" + std::to_string(++round) + "-";
    std::vector<CloudEntityRef> changed;
    for (int i = 0; i < 3; ++i) {
      insert(prefix + std::to_string(i), "# Note " + prefix + std::to_string(i));
      changed.push_back({"note", prefix + std::to_string(i)});
    }
    SyncNotePayload remote;
    remote.id = prefix + "remote";
    remote.text = "# From elsewhere";
    remote.title = "From elsewhere";
    remote.createdAt = remote.modifiedAt = 1'700'000'000'000;
    remote.location = "notes";
    CloudEntityHeader header;
    header.entityId = remote.id;
    header.inc = "incAAAAAAAAAAAAAAAAAAA";
    header.ver = 1;
    header.sid = newUUIDv7(std::chrono::system_clock::now());
    header.sids = {header.sid};
    header.payload = CloudEntityPayload::inlineBytes(
        sealer.seal(makeSyncJSONEncoder().encode(toJSON(remote)), SyncEntityType::note, remote.id));
    other.save({CloudSave{"remote-" + header.sid, otherStore.readGeneration(),
                          CloudRecordCodec::encodeEntity(header)}});
    const std::int64_t before = zoneSequence(other);

    auto child = test::ChildProcess::start(
        "cycleUntilKilledChild", {paths_.root.string(), cloud_.string(), keys.accountID,
                                  SyncWire::base64URLEncode(keys.vaultKey.bytes()),
                                  SyncWire::base64URLEncode(keys.masterKey.bytes()), label});
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    {
      // The next start of sync in this process finishes what the killed cycle began.
      Process next(paths_, cloud_, CrashPoint::disabled());
      next.seeds.saveSeed(keys.masterKey.bytes(), keys.accountID);
      EXPECT_EQ(next.coordinator.start().kind(), Kind::upToDate);
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ck_inflight"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ck_remote"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE id=?", remote.id), 1);
    std::vector<std::string> names;
    for (const auto& entity : changed) names.push_back(entity.recordName());
    const auto records = other.fetchRecords(names, std::nullopt);
    ASSERT_EQ(records.size(), changed.size());
    for (const auto& [name, record] : records) {
      SCOPED_TRACE(name);
      EXPECT_EQ(CloudRecordCodec::decodeEntity(record).ver, 1);
    }
    // One write per changed note: nothing reached the cloud twice.
    EXPECT_EQ(zoneSequence(other) - before, static_cast<std::int64_t>(changed.size()));
  }
}

}  // namespace
}  // namespace kivo
