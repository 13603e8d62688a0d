#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_remote_intake.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "cloudpublish/cloud_publish_fixture.h"
#include "cloudpublish/cloud_publisher.h"
#include "syncwire/sync_wire.h"
#include "test_support/child_process.h"

namespace kivo {
namespace {

// A library's publishing session over the cloud folder, as each process builds its own.
struct Session {
  Session(const AppPaths& paths, const AppDatabase& db, const std::filesystem::path& cloud,
          const SymmetricKey& vaultKey, std::shared_ptr<CrashPoint> crash)
      : store(db),
        gateway(cloud, store, options(paths)),
        publisher(
            db, paths, store, gateway, test::kPublishAccount, vaultKey,
            std::make_shared<test::RecordingBlobs>(),
            std::make_shared<CloudBasicRemoteIntake>(
                store, paths.root / "CloudPinned", [] { return std::chrono::system_clock::now(); }),
            {}, std::move(crash), {}) {}

  static CloudDatabaseGateway::Options options(const AppPaths& paths) {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = paths.root / "CloudGatewayPins";
    return options;
  }

  CloudSyncStore store;
  LocalCloudGateway gateway;
  CloudPublisher publisher;
};

// args: library root, cloud folder, vault key, label, hits to let pass. Dies at the label.
KIVO_CHILD_ROUTINE(publishUntilKilledChild) {
  const AppPaths paths{args.at(0)};
  const AppDatabase db(paths.databaseURL());
  auto crash = std::make_shared<CrashPoint>();
  crash->arm(args.at(3), std::stoll(args.at(4)), CrashPoint::Mode::kill);
  Session session(paths, db, args.at(1), SymmetricKey(SyncWire::base64URLDecode(args.at(2))),
                  crash);
  session.publisher.publish();
  return 5;
}

class CloudPublishCrashTest : public test::StoreTest {
 protected:
  CloudPublishCrashTest() : vaultKey_(SymmetricKey::random()) {
    CloudSyncStore(db_).bindAccount(test::kPublishAccount, "iCloud.test", "KivoNotes", "hash");
    exec("UPDATE sync_control SET enabled=1 WHERE id=1");
  }

  std::unique_ptr<Session> session() {
    return std::make_unique<Session>(paths_, db_, cloud_, vaultKey_, CrashPoint::disabled());
  }

  SymmetricKey vaultKey_;
  std::filesystem::path cloud_ = temp_.path() / "Cloud";
};

TEST_F(CloudPublishCrashTest, APassKilledAtAnyStepIsFinishedByTheNextWithEachChangeSavedOnce) {
  struct Case {
    const char* label;
    std::int64_t passing;
  };
  const Case cases[] = {{"publisher.afterPrepare", 2},
                        {"publisher.afterSending", 1},
                        {"publisher.afterSubmit", 0},
                        {"publisher.afterResultStored", 1},
                        {"publisher.afterRecordSaved", 2}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each round changes its own notes, one of them too large to travel inline.
    const std::string prefix = "r" + std::to_string(++round) + "-";
    std::vector<CloudEntityRef> changed;
    for (int i = 0; i < 4; ++i) {
      const std::string id = prefix + std::to_string(i);
      insert(id, i == 0 ? "# Big\n\n" + std::string(300'000, 'b') : "# Note " + id);
      changed.push_back({"note", id});
    }
    exec("INSERT INTO sync_dirty(entityType,localId,tombstone) VALUES('note',?,1)",
         prefix + "gone");
    changed.push_back({"note", prefix + "gone"});
    std::int64_t sequenceBefore = 0;
    {
      auto s = session();
      s->gateway.prepare();
      for (const auto& zone : s->gateway.database().zones())
        if (zone.name == "KivoNotes") sequenceBefore = zone.sequence;
    }

    auto child = test::ChildProcess::start(
        "publishUntilKilledChild",
        {paths_.root.string(), cloud_.string(), SyncWire::base64URLEncode(vaultKey_.bytes()),
         c.label, std::to_string(c.passing)});
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The next session starts as the coordinator does: sends caught mid-flight are unknown.
    auto s = session();
    s->store.markSendingUnknown();
    for (int pass = 0; pass < 3; ++pass) s->publisher.publish();

    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ck_inflight"), 0);
    EXPECT_TRUE(!std::filesystem::exists(s->publisher.assetDirectory()) ||
                std::filesystem::is_empty(s->publisher.assetDirectory()));
    std::vector<std::string> names;
    for (const auto& entity : changed) names.push_back(entity.recordName());
    const auto records = s->gateway.fetchRecords(names, std::nullopt);
    ASSERT_EQ(records.size(), changed.size());
    for (const auto& [name, record] : records) {
      SCOPED_TRACE(name);
      EXPECT_EQ(CloudRecordCodec::decodeEntity(record).ver, 1);
    }
    // One write per record: nothing reached the cloud twice.
    for (const auto& zone : s->gateway.database().zones()) {
      if (zone.name != "KivoNotes") continue;
      EXPECT_EQ(zone.sequence - sequenceBefore, static_cast<std::int64_t>(changed.size()));
    }
  }
}

}  // namespace
}  // namespace kivo
