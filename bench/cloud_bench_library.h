#pragma once

// A library of the cloud benches synced through a cloud folder by a coordinator's session, with
// the keyring it shares with the other libraries of the run.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench_store.h"
#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_sync_store.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "foundation/clock.h"

namespace kivo::bench {

// The open library as the coordinator sees it: sync allowed, journals ready, no backup needed.
class BenchSyncLibrary final : public CloudSyncLibrary {
 public:
  BenchSyncLibrary(AppDatabase database, AppPaths paths)
      : database_(std::move(database)), paths_(std::move(paths)) {}
  AppDatabase database() const override { return database_; }
  AppPaths paths() const override { return paths_; }
  SyncLaunchPolicy syncPolicy() const override { return SyncLaunchPolicy::enabled; }
  std::string makeBackup() override { return {}; }
  std::shared_ptr<SyncCommitCoordinator> commitCoordinator() override { return nullptr; }
  void commitOpenSessions() override {}
  CloudJournalRecoveryState journalRecoveryState() override {
    return CloudJournalRecoveryState::ready;
  }
  bool runAwaitingSyncKey(const std::function<bool()>& operation) override { return operation(); }
  void unlockNotes(const std::string&) override {}
  void allowSealedJournalMoveAside() override {}

 private:
  AppDatabase database_;
  AppPaths paths_;
};

// A bench library bound to the account of a cloud folder, its coordinator's session ready.
class CloudBenchLibrary {
 public:
  static constexpr const char* container = "iCloud.bench";
  static constexpr const char* zone = "KivoNotes";

  CloudBenchLibrary(const std::string& prefix, const std::filesystem::path& cloudFolder,
                    InMemoryCloudKeySeedStore& seeds);
  CloudBenchLibrary(const CloudBenchLibrary&) = delete;
  CloudBenchLibrary& operator=(const CloudBenchLibrary&) = delete;

  // Creates the account's keys (or joins those of the cloud folder), binds the library, switches
  // sync on and runs the first cycle, which takes in the key bundle. False without keys.
  bool bind();

  BenchStore& store() noexcept { return store_; }
  AppDatabase db() { return store_.store().db(); }
  LocalCloudGateway& gateway() noexcept { return gateway_; }
  CloudSyncCoordinator& coordinator() noexcept { return *coordinator_; }
  // After `bind`.
  const CloudSyncSession& session() const { return *session_; }
  CloudCycleReport runCycle() const { return session_->runCycle(true, nullptr, std::nullopt); }

 private:
  BenchStore store_;
  CloudSyncStore gatewayStore_;
  LocalCloudGateway gateway_;
  BenchSyncLibrary library_;
  SystemClock clock_;
  std::unique_ptr<CloudSyncCoordinator> coordinator_;
  std::optional<CloudSyncSession> session_;
};

}  // namespace kivo::bench
