#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "cloudapply/cloud_apply_fixture.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "test_support/child_process.h"

namespace kivo {
namespace {

using test::CloudApplyTest;
using test::notePayload;

constexpr const char* kSealed = "sealed-v2";

CloudRemoteVersion storedVersion(std::int64_t ver) {
  CloudRemoteVersion version;
  version.entity = {"note", "n-1"};
  version.recordName = version.entity.recordName();
  version.inc = "inc-1";
  version.ver = ver;
  version.sid = "sid-" + std::to_string(ver);
  version.sids = {version.sid};
  version.systemFields = "sys:" + version.sid;
  version.sealed = kSealed;
  version.receivedAt = Timestamp(std::chrono::milliseconds(1'767'000'000'000));
  version.rawFields = "{}";
  return version;
}

// The reconciler's write: the library write, its crash point, then the store's bookkeeping, all
// in one transaction.
CloudApplier::Write reconcilerWrite(const CloudSyncStore& store, std::int64_t generation,
                                    CrashPoint& crash) {
  return [&store, generation, &crash](const CloudApplier::LibraryBody& body) {
    store.recordApplied(
        generation, storedVersion(2), false, std::nullopt,
        [&](Connection& c) {
          body(c);
          crash.hit("applier.afterLibraryWrite");
        },
        kSealed);
  };
}

CloudApplyInput secondVersion() {
  return test::cloudInput("n-1", {notePayload("n-1", "# Trip\n\nPack the stove.\n")},
                          SyncRemoteValue{notePayload("n-1", "# Trip\n\nPack the tent.\n")});
}

// args: library root, account vault key, account generation. Dies inside the write.
KIVO_CHILD_ROUTINE(applyUntilKilledChild) {
  const AppPaths paths{args.at(0)};
  const AppDatabase db(paths.databaseURL());
  const SymmetricKey vaultKey(SyncWire::base64URLDecode(args.at(1)));
  const CloudSyncStore store(db);
  CrashPoint crash;
  crash.arm("applier.afterLibraryWrite", 0, CrashPoint::Mode::kill);
  const CloudApplier applier(
      db, paths, test::kApplyAccount, vaultKey,
      SyncMaterializer(db, paths, SyncPayloadReader(test::kApplyAccount, vaultKey, nullptr)));
  applier.apply(secondVersion(), reconcilerWrite(store, std::stoll(args.at(2)), crash));
  return 5;
}

TEST_F(CloudApplyTest, KilledInsideTheWriteKeepsTheStoredVersionAndTheNote) {
  exec("UPDATE sync_control SET accountId=NULL, backend='none', enabled=0 WHERE id=1");
  const CloudSyncStore store(db_);
  const std::int64_t generation =
      store.bindAccount(test::kApplyAccount, "iCloud.test", "KivoNotes", "hash");
  exec("UPDATE sync_control SET enabled=1 WHERE id=1");
  agreed("n-1", "# Trip\n\nPack the tent.\n");
  store.storeRemote(generation, storedVersion(2), CloudDelivery::incremental);
  const auto stored = [&] {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM ck_remote WHERE recordName=?",
                                storedVersion(2).recordName)
        .value_or(-1);
  };
  ASSERT_EQ(stored(), 1);

  auto child = test::ChildProcess::start(
      "applyUntilKilledChild",
      {paths_.root.string(), SyncWire::base64URLEncode(remote_.vaultKey().bytes()),
       std::to_string(generation)});
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(text("n-1"), "# Trip\n\nPack the tent.\n");
  EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control WHERE id=1"), 0);

  // The next pass applies it.
  CrashPoint none;
  EXPECT_EQ(applier_.apply(secondVersion(), reconcilerWrite(store, generation, none)),
            CloudApplyOutcome::applied());
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(text("n-1"), "# Trip\n\nPack the stove.\n");
}

}  // namespace
}  // namespace kivo
