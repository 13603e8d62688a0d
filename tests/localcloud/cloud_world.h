#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_record_mapping.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/in_memory_cloud_gateway.h"
#include "db/app_database.h"
#include "localcloud/local_cloud_database.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// One library: its database, the store of its sync state and its gateway.
struct CloudDevice {
  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store{db};
  std::int64_t bound = store.bindAccount("A", "iCloud.test", "KivoNotes", "hash");
  TempDir pins;
  std::unique_ptr<CloudDatabaseGateway> gateway;

  CloudSaveOutcome outcome(const std::string& attemptId) const {
    auto result = store.sendResult(attemptId);
    if (!result) throw std::runtime_error("no outcome stored for " + attemptId);
    return result->second;
  }
};

// What one change fetch delivered.
class RecordingSink final : public CloudChangeSink {
 public:
  void receive(const std::vector<CloudRecord>& records,
               const std::vector<std::string>& deleted) override {
    if (failReceive) throw std::runtime_error("sink refused");
    batches.push_back({records, deleted});
    for (const auto& record : records) this->records.push_back(record);
    for (const auto& name : deleted) this->deleted.push_back(name);
  }
  void saveState(const std::string& engineState) override { states.push_back(engineState); }
  void beginFullRefetch() override { ++fullRefetches; }
  void finishFullRefetch() override { ++finishedRefetches; }

  struct Batch {
    std::vector<CloudRecord> records;
    std::vector<std::string> deleted;
  };
  std::vector<Batch> batches;
  std::vector<CloudRecord> records;
  std::vector<std::string> deleted;
  std::vector<std::string> states;
  int fullRefetches = 0;
  int finishedRefetches = 0;
  bool failReceive = false;
};

inline CloudRecord entityRecord(const std::string& id, const std::string& text = "x",
                                std::optional<std::string> systemFields = std::nullopt) {
  CloudRecord record;
  record.name = "e.note." + id;
  record.type = CloudRecordType::entity;
  record.fields = {{"v", CloudValue::integer(1)},
                   {"eid", CloudValue::string(id)},
                   {"cipher", CloudValue::bytes(text)}};
  record.systemFields = std::move(systemFields);
  return record;
}

// A save under the library's current account generation (every zone-state change starts one).
inline CloudSave saveOf(const CloudDevice& device, const std::string& attemptId,
                        CloudRecord record) {
  return {attemptId, device.store.readGeneration(), std::move(record)};
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

// The next event the gateway yields, waiting at most a while (polled, no fixed sleep).
inline std::optional<CloudGatewayEvent> nextEvent(
    CloudGateway& gateway, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // GCC 12 at -Og takes the constructor's passing of the source to its own state for a read
  // of it before it is made (libstdc++'s <stop_token>).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source stop;
#pragma GCC diagnostic pop
  std::jthread timer([&](std::stop_token cancelled) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cancelled.stop_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  try {
    return gateway.events().next(stop.get_token());
  } catch (const Cancelled&) {
    return std::nullopt;
  }
}

// Waits for an event equal to `wanted`, passing over others.
inline bool awaitEvent(CloudGateway& gateway, const CloudGatewayEvent& wanted) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = nextEvent(gateway, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()));
    if (!event) return false;
    if (*event == wanted) return true;
  }
  return false;
}

// The cloud folder: every device opens it on its own, as another library would.
struct LocalWorld {
  TempDir dir;
  std::filesystem::path folder = dir.path() / "Cloud";
  std::unique_ptr<LocalCloudDatabase> control = LocalCloudDatabase::open(folder);

  CloudDatabase& database() { return *control; }
  std::unique_ptr<CloudDatabaseGateway> gateway(CloudDevice& device,
                                                CloudDatabaseGateway::Options options = {}) {
    options.pinDirectory = device.pins.path() / "CloudGatewayPins";
    return std::make_unique<LocalCloudGateway>(folder, device.store, std::move(options));
  }
};

// The in-memory double shared by the devices.
struct MemoryWorld {
  InMemoryCloudDatabase control;

  CloudDatabase& database() { return control; }
  std::unique_ptr<CloudDatabaseGateway> gateway(CloudDevice& device,
                                                CloudDatabaseGateway::Options options = {}) {
    options.pinDirectory = device.pins.path() / "CloudGatewayPins";
    return std::make_unique<InMemoryCloudGateway>(control, device.store, std::move(options));
  }
};

}  // namespace kivo::test
