#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clouddb/cloud_database_gateway.h"
#include "localcloud/local_cloud_database.h"

namespace kivo {

// The cloud database of the tests, in memory, shared by several "devices" (gateways) of one
// process, with the same behaviour as the folder and faults scripted on top.
class InMemoryCloudDatabase final : public CloudDatabase {
 public:
  enum class Operation { account, write, changes, records, deleteRecords, createZones, deleteZone };

  // An available account of `userRecordName`.
  explicit InMemoryCloudDatabase(std::string userRecordName = "_user");

  // ---- Scripted faults ----------------------------------------------------------------------
  // The `nth` call of `operation` from now on (1 is the next) throws `error` and changes nothing.
  void failCall(Operation operation, int nth, LocalCloudError error);
  // Every later write of the record gives `kind` instead of storing it (a partial batch).
  void failRecord(const std::string& recordName, LocalCloudWriteResult::Kind kind);
  // The next write commits, but its caller gets `retryLater` instead of the results.
  void loseNextResponse();
  // Runs `action` right before the next write reaches the records, as another device would.
  void beforeNextWrite(std::function<void()> action);
  // Runs `action` right after the next zone deletion, as another device would.
  void afterNextZoneDeletion(std::function<void()> action);
  // The record is gone from the zone without a tombstone, as a folder restored from an older
  // copy loses it: no change fetch reports it.
  void loseRecord(const std::string& zone, const std::string& recordName);
  // The next change fetch that carries a token answers that the token expired.
  void expireNextToken();
  // Every later call but the account's waits this long first; `interrupt` ends the wait with
  // Cancelled.
  void delayCalls(std::chrono::milliseconds delay);
  std::int64_t callCount(Operation operation) const;

  // ---- CloudDatabase ------------------------------------------------------------------------
  LocalCloudAccount account() override;
  void setAccount(const LocalCloudAccount& account) override;
  LocalCloudLimits limits() override;
  void setLimits(const LocalCloudLimits& limits) override;
  std::vector<LocalCloudZone> zones() override;
  void createZones(const std::vector<std::string>& names) override;
  void deleteZone(const std::string& name, const std::string& reason) override;
  std::int64_t recordCount(const std::string& zone) override;
  void ensureSubscription(const std::string& id) override;
  std::vector<std::string> subscriptions() override;
  std::string putAsset(const std::filesystem::path& file) override;
  void copyAsset(const std::string& hash, const std::filesystem::path& target) override;
  std::vector<LocalCloudWriteResult> write(const std::vector<LocalCloudWrite>& writes,
                                           std::int64_t nowMillis) override;
  std::vector<std::int64_t> deleteRecords(const std::string& zone,
                                          const std::vector<std::string>& names) override;
  std::map<std::string, LocalCloudRecord> records(const std::string& zone,
                                                  const std::vector<std::string>& names) override;
  LocalCloudChanges changes(const std::string& zone, std::int64_t epoch,
                            std::int64_t sequence) override;
  // Handlers run on the committing thread once the database's lock is free.
  ObservationToken observe(std::function<void()> handler) override;
  void interrupt() override;

 private:
  struct Zone {
    LocalCloudZone state;
    std::map<std::string, LocalCloudRecord> records;
    std::map<std::string, std::int64_t> tombstones;
  };
  // Counts the call, waits its delay and throws its scripted error; under `lock`.
  void enter(std::unique_lock<std::mutex>& lock, Operation operation);
  void requireAccount() const;
  Zone& requireZone(const std::string& name);
  void announce();

  mutable std::mutex mutex_;
  std::condition_variable interrupted_;
  std::uint64_t interrupts_ = 0;
  LocalCloudAccount account_;
  LocalCloudLimits limits_;
  std::map<std::string, Zone> zones_;
  std::vector<std::string> subscriptions_;
  std::map<std::string, std::string> assets_;
  std::map<Operation, std::int64_t> calls_;
  std::map<Operation, std::map<std::int64_t, LocalCloudError>> failures_;
  std::map<std::string, LocalCloudWriteResult::Kind> recordFailures_;
  bool loseResponse_ = false;
  bool expireToken_ = false;
  std::function<void()> beforeWrite_;
  std::function<void()> afterZoneDeletion_;
  std::chrono::milliseconds delay_{0};
  std::uint64_t nextHandler_ = 0;
  std::map<std::uint64_t, std::function<void()>> handlers_;
  std::uint64_t tags_ = 0;
};

// One device's gateway over the shared in-memory database.
class InMemoryCloudGateway final : public CloudDatabaseGateway {
 public:
  InMemoryCloudGateway(InMemoryCloudDatabase& database, CloudGatewayStore& store, Options options);
  ~InMemoryCloudGateway() override;
};

}  // namespace kivo
