#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_remote_intake.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "clouddb/in_memory_cloud_gateway.h"
#include "cloudpublish/cloud_publisher.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

inline constexpr const char* kPublishAccount = "acct-publish";

// Blob uploads that succeed at once, or fail for the hashes named.
class RecordingBlobs final : public CloudBlobUploading {
 public:
  void upload(const std::vector<std::string>& hashes, std::stop_token) override {
    for (const auto& hash : hashes)
      if (failing.contains(hash)) throw std::runtime_error("blob upload failed");
    uploaded.insert(uploaded.end(), hashes.begin(), hashes.end());
  }
  std::set<std::string> failing;
  std::vector<std::string> uploaded;
};

// A gateway whose next save hands the batch on first when `commitFirst`, then fails.
class FailingSaveGateway final : public CloudGateway {
 public:
  explicit FailingSaveGateway(CloudGateway& inner) : inner_(inner) {}
  CloudAccountState prepare() override { return inner_.prepare(); }
  CloudAccountState accountState() noexcept override { return inner_.accountState(); }
  void save(const std::vector<CloudSave>& saves) override {
    if (failNext) {
      failNext = false;
      if (commitFirst) inner_.save(saves);
      throw std::runtime_error("the batch could not be handed over");
    }
    inner_.save(saves);
  }
  void fetchChanges(CloudChangeSink& sink) override { inner_.fetchChanges(sink); }
  std::map<std::string, CloudRecord> fetchRecords(
      const std::vector<std::string>& names,
      const std::optional<std::vector<std::string>>& keys) override {
    fetched.push_back(names);
    return inner_.fetchRecords(names, keys);
  }
  void deleteRecords(const std::vector<std::string>& names) override {
    inner_.deleteRecords(names);
  }
  void deleteZones() override { inner_.deleteZones(); }
  void resetZones(const std::string& hash) override { inner_.resetZones(hash); }
  std::int64_t remainingRecordCount() override { return inner_.remainingRecordCount(); }
  CloudGatewayEventStream& events() override { return inner_.events(); }

  bool failNext = false;
  bool commitFirst = false;
  std::vector<std::vector<std::string>> fetched;

 private:
  CloudGateway& inner_;
};

// A library bound to iCloud with sync on, a cloud in memory and a publisher over both. The
// clock moves on a millisecond at each reading, so sends prepared one after another keep
// their order.
class CloudPublishTest : public StoreTest {
 protected:
  CloudPublishTest()
      : vaultKey_(SymmetricKey::random()),
        cloudStore_(db_),
        generation_(cloudStore_.bindAccount(kPublishAccount, "iCloud.test", "KivoNotes", "hash")),
        memoryGateway_(cloud_, cloudStore_, gatewayOptions()),
        gateway_(memoryGateway_),
        blobs_(std::make_shared<RecordingBlobs>()),
        intake_(std::make_shared<CloudBasicRemoteIntake>(cloudStore_, paths_.root / "CloudPinned",
                                                         [this] { return now(); })),
        crash_(std::make_shared<CrashPoint>()),
        publisher_(makePublisher()) {
    exec("UPDATE sync_control SET enabled=1 WHERE id=1");
    memoryGateway_.prepare();
    generation_ = cloudStore_.readGeneration();
  }

  CloudDatabaseGateway::Options gatewayOptions() {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = paths_.root / "CloudGatewayPins";
    options.clock = [this] { return now(); };
    return options;
  }
  CloudPublisher makePublisher() {
    return CloudPublisher(db_, paths_, cloudStore_, gateway_, kPublishAccount, vaultKey_, blobs_,
                          intake_, {}, crash_, [this] { return now(); });
  }
  Timestamp now() { return at(0) + std::chrono::milliseconds(ticks_++); }

  void markDirty(const std::string& type, const std::string& localId, bool tombstone = true) {
    exec("INSERT INTO sync_dirty(entityType,localId,tombstone) VALUES(?,?,?)", type, localId,
         tombstone);
  }
  std::int64_t count(const char* sql) { return scalar<std::int64_t>(sql).value_or(-1); }
  std::vector<std::string> inflightStates() {
    return textColumn(db_, "SELECT state FROM ck_inflight ORDER BY preparedAt, attemptId");
  }
  // The header of the record the cloud holds for an entity, if any.
  std::optional<CloudEntityHeader> cloudHeader(const CloudEntityRef& entity) {
    const auto records = memoryGateway_.fetchRecords({entity.recordName()}, std::nullopt);
    if (records.empty()) return std::nullopt;
    return CloudRecordCodec::decodeEntity(records.begin()->second);
  }
  std::vector<std::string> stagedFiles() {
    std::vector<std::string> names;
    if (!std::filesystem::exists(publisher_.assetDirectory())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(publisher_.assetDirectory()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  SymmetricKey vaultKey_;
  CloudSyncStore cloudStore_;
  std::int64_t generation_;
  std::int64_t ticks_ = 0;
  InMemoryCloudDatabase cloud_;
  InMemoryCloudGateway memoryGateway_;
  FailingSaveGateway gateway_;
  std::shared_ptr<RecordingBlobs> blobs_;
  std::shared_ptr<CloudBasicRemoteIntake> intake_;
  std::shared_ptr<CrashPoint> crash_;
  CloudPublisher publisher_;
};

}  // namespace kivo::test
