#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloudapply/cloud_apply_fixture.h"
#include "cloudapply/cloud_reconciler.h"
#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"

namespace kivo::test {

inline const std::string kInc = "incAAAAAAAAAAAAAAAAAAA";

// A library bound to the account with iCloud sync on, fetched versions stored as the feed sink
// stores them, and a reconciler over both.
class ReconcilerTest : public CloudApplyTest {
 protected:
  ReconcilerTest()
      : sealer_(kApplyAccount, remote_.vaultKey()),
        cloudStore_(db_),
        pinner_(paths_.root / "CloudPinned"),
        crash_(std::make_shared<CrashPoint>()) {}

  CloudReconciler reconciler(CloudReconciler::Options options = {}) {
    options.notifier = notifier_;
    if (!options.coordinator) options.coordinator = coordinator_;
    return CloudReconciler(db_, paths_, cloudStore_, kApplyAccount, remote_.vaultKey(), pinner_,
                           crash_, std::move(options));
  }

  std::string seal(SyncEntityType type, const std::string& id, const nlohmann::json& payload) {
    return sealer_.seal(makeSyncJSONEncoder().encode(payload), type, id);
  }

  static CloudRemoteVersion versionOf(const std::string& type, const std::string& id,
                                      const std::string& sealed, std::int64_t ver = 1,
                                      const std::string& inc = kInc) {
    CloudRemoteVersion v;
    v.entity = {type, id};
    v.recordName = v.entity.recordName();
    v.inc = inc;
    v.ver = ver;
    v.sid = "sid-" + id + "-" + std::to_string(ver);
    v.sids = {v.sid};
    v.systemFields = "sys:" + v.sid;
    v.sealed = sealed;
    v.receivedAt = Timestamp(std::chrono::seconds(1'767'000'000));
    return v;
  }

  // Stores the version as a fetch does.
  CloudRemoteVersion put(const CloudRemoteVersion& v) {
    const CloudStoreRemoteOutcome outcome =
        cloudStore_.storeRemote(std::nullopt, v, CloudDelivery::incremental);
    EXPECT_EQ(outcome.kind, CloudStoreRemoteOutcome::Kind::stored) << v.recordName;
    return v;
  }
  CloudRemoteVersion putNote(const SyncNotePayload& p, std::int64_t ver = 1) {
    return put(versionOf("note", p.id, seal(SyncEntityType::note, p.id, toJSON(p)), ver));
  }
  void putPair(const CloudBasePair& pair) {
    db_.write([&](Connection& c) { CloudSyncStore::upsertBasePair(c, pair); });
  }
  static CloudBasePair pairFrom(const CloudRemoteVersion& v) {
    return {v.entity, v.systemFields, *v.sealed, v.ver, v.inc, {}, v.sids};
  }

  std::int64_t remoteRows() { return count("SELECT COUNT(*) FROM ck_remote"); }

  CloudPayloadSealer sealer_;
  CloudSyncStore cloudStore_;
  CloudAssetPinner pinner_;
  std::shared_ptr<CrashPoint> crash_;
};

inline std::vector<CloudEntityRef> refs(
    std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<CloudEntityRef> out;
  for (const auto& [type, id] : list) out.push_back({type, id});
  return out;
}

}  // namespace kivo::test
