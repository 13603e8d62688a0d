#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/in_memory_cloud_gateway.h"
#include "cloudkeys/cloud_key_bundle.h"
#include "cloudkeys/cloud_key_bundle_store.h"
#include "cloudkeys/cloud_key_creation.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudkeys/cloud_key_join.h"
#include "cloudkeys/cloud_recovery.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "db/app_database.h"
#include "foundation/uuid_v7.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {

inline void PrintTo(const CloudKeyError& error, std::ostream* out) { *out << error.what(); }
inline void PrintTo(const CloudKeySeedStoreError& error, std::ostream* out) {
  *out << error.what();
}
inline void PrintTo(const CloudKeyCreationResult& result, std::ostream* out) {
  *out << (result.kind == CloudKeyCreationResult::Kind::created ? "created(" : "anotherDeviceWon(")
       << result.accountId << ")";
}

}  // namespace kivo

namespace kivo::test {

// The CloudKeyError case `body` threw.
template <class F>
std::optional<CloudKeyError::Kind> keyErrorOf(F&& body) {
  return kindOf<CloudKeyError>(std::forward<F>(body));
}

// A probe that counts its questions and answers what the test says, or the store's answer.
class CountingProbe final : public CloudKeyringProbe {
 public:
  explicit CountingProbe(CloudKeyringProbe& inner) : inner_(inner) {}
  KeyringAvailability probe() override {
    ++asked;
    return answer ? *answer : inner_.probe();
  }
  int asked = 0;
  std::optional<KeyringAvailability> answer;

 private:
  CloudKeyringProbe& inner_;
};

// Counts the key state writes of the library.
class CountingStateStore final : public CloudKeyStateStore {
 public:
  explicit CountingStateStore(CloudKeyStateStore& inner) : inner_(inner) {}
  CloudKeyLocalState loadKeyState() override { return inner_.loadKeyState(); }
  void saveKeyState(const std::optional<std::string>& accountId, CloudRecoveryState recovery,
                    std::int64_t bundleRevision) override {
    ++saves;
    inner_.saveKeyState(accountId, recovery, bundleRevision);
  }
  std::atomic<int> saves = 0;

 private:
  CloudKeyStateStore& inner_;
};

// One library on one computer: its database with the iCloud state, its gateway over the shared
// in-memory cloud, and its computer's view of the shared in-memory keyring.
class KeyLibrary {
 public:
  KeyLibrary(InMemoryCloudDatabase& cloud, std::shared_ptr<InMemoryCloudKeyring> keychain,
             std::optional<std::string> deviceId = std::nullopt,
             std::optional<std::string> nameSpace = std::nullopt)
      : seeds(std::move(keychain),
              nameSpace ? nameSpace : std::optional<std::string>("library." + newRandomUUID()),
              std::move(deviceId)) {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = pins.path() / "CloudGatewayPins";
    gateway = std::make_unique<InMemoryCloudGateway>(cloud, store, std::move(options));
    gateway->prepare();
    bundles = std::make_unique<CloudKeyBundleStore>(*gateway, keyState, 0, std::chrono::seconds(20),
                                                    [this] { return store.readGeneration(); });
  }

  CloudKeyCreation creation() {
    return CloudKeyCreation(seeds, probe, *bundles, state, crash,
                            [] { return std::chrono::system_clock::now(); });
  }
  CloudRecoveryRotation rotation() { return CloudRecoveryRotation(seeds, *bundles, state); }

  CloudKeyLocalState local() { return keyState.loadKeyState(); }

  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store{db};
  TempDir pins;
  std::unique_ptr<CloudDatabaseGateway> gateway;
  CloudSyncKeyStateStore keyState{store};
  CountingStateStore state{keyState};
  std::unique_ptr<CloudKeyBundleStore> bundles;
  InMemoryCloudKeySeedStore seeds;
  CountingProbe probe{seeds};
  std::shared_ptr<CrashPoint> crash = std::make_shared<CrashPoint>();
};

// The cloud and one user's keyring, shared by the libraries of a test.
struct KeyWorld {
  InMemoryCloudDatabase cloud;
  std::shared_ptr<InMemoryCloudKeyring> keychain = std::make_shared<InMemoryCloudKeyring>();

  // A library on a computer of its own.
  std::unique_ptr<KeyLibrary> library() { return std::make_unique<KeyLibrary>(cloud, keychain); }
  // Another library on the computer of `neighbour`.
  std::unique_ptr<KeyLibrary> libraryBeside(const KeyLibrary& neighbour) {
    return std::make_unique<KeyLibrary>(cloud, keychain, neighbour.seeds.deviceId());
  }
  // The records named "keybundle" in the cloud's record zone.
  std::size_t bundleRecords() {
    return cloud.records(CloudDatabaseGateway::defaultZoneName, {"keybundle"}).size();
  }
};

// An entity record every reader of entities accepts.
inline CloudRecord wellFormedEntity() {
  CloudEntityHeader header;
  header.entityId = "n1";
  header.inc = "inc1";
  header.ver = 1;
  header.sid = "s1";
  header.sids = {"s1"};
  header.payload = CloudEntityPayload::inlineBytes("sealed");
  return CloudRecordCodec::encodeEntity(header);
}

inline RecoveryChoice savedChoice(const RecoveryKey& key) {
  return RecoveryChoice::saved("offer-1", key);
}

}  // namespace kivo::test
