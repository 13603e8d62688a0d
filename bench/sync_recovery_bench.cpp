// "Recover My Account" with the 24 words on a fresh library, end to end through the controller
// (the words checked, the service's challenge and proof, the code's exchange, the keys kept,
// connecting, the account's key state, the first backup and the first pass with its device
// list), beside as many bare libcurl POSTs to the local sync service's echo route as the
// recovery sends requests, with the client's connection settings, sampled alternately in one
// run (--benchmark_filter=Recovery; ratio = recovery / bare POSTs). Each recovery starts from a
// new library and keyring, made outside the timing.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_https.h"
#include "large_library_environment.h"
#include "paired_samples.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/own_sync_service.h"
#include "sync/recovery_key.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_controller.h"

namespace {

using namespace kivo;

// A fresh library with a controller whose keyring is in memory and empty.
struct FreshLibrary {
  explicit FreshLibrary(test::SyncTestService& service)
      : library("kivo-sync-recovery-bench"),
        defaults(library.folder.path() / "prefs", "sync-recovery-bench") {
    library.paths.createDirectories();
    library.openEnvironment();
    auto keychain = std::make_shared<InMemorySyncKeyring>();
    SyncServices services;
    services.defaults = &defaults;
    services.credentials = [keychain](const std::string& nameSpace) {
      return std::make_shared<KeyringSyncStore>(nameSpace, keychain);
    };
    services.transport = [&service](const SyncDeviceIdentity& identity,
                                    std::shared_ptr<KeyringSyncStore> credentials) {
      return std::make_shared<HTTPSyncTransport>(service.url(), identity.signingKey,
                                                 std::move(credentials), service.clientOptions());
    };
    services.enrollment = [&service](const SyncDeviceIdentity& identity,
                                     std::shared_ptr<KeyringSyncStore> credentials) {
      return std::make_shared<SyncEnrollment>(service.url(), identity.id, identity.signingKey,
                                              identity.transferKey.publicKey(),
                                              std::move(credentials), service.clientOptions());
    };
    services.engine = [&service](AppEnvironment& env, std::weak_ptr<void> alive,
                                 const StoredSyncAccount& account,
                                 std::shared_ptr<HTTPSyncTransport> http) {
      return makeSyncEngineParts(env, std::move(alive), account, std::move(http),
                                 test::kObjectHostSuffix, test::objectStoreOptions(service));
    };
    sync = std::make_unique<SyncController>(*library.environment, SyncLaunchPolicy::enabled, true,
                                            std::move(services), "Bench");
  }
  ~FreshLibrary() { sync.reset(); }

  void recover(const std::string& words) {
    bool done = false;
    sync->recover(words, [&] { done = true; });
    while (!done) {
      const int before = library.main.posted();
      library.clock.advance(std::chrono::milliseconds(1));
      library.main.runAfter(0);
      if (library.main.posted() == before)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  bench::BenchLibrary library;
  UserDefaults defaults;
  std::unique_ptr<SyncController> sync;
};

void BM_RecoveryWithTheWordsOnAFreshLibrary(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-recovery-bench");
  test::SyncTestService service;
  // The account: its keys on the service, made by another device.
  const test::SyncTestService::Device maker = service.newDevice();
  const RecoveryKey recovery = RecoveryKey::generate();
  const std::string words = recovery.words();
  HTTPSyncTransport(service.url(), maker.signingKey,
                    std::make_shared<test::MemoryCredentialStore>(maker.credentials),
                    service.clientOptions())
      .storeKeyBundle(AccountKeys::generate(maker.accountId).makeEnvelope(recovery), 0);
  const std::string echo = service.url() + "/test/echo";
  const std::string ca = *service.clientOptions().extraTrustedCertificatesPEM;
  const std::string token = bench::controlToken();

  // Each sample's library, made while the other side runs.
  const auto prepare = [&] {
    auto fresh = std::make_unique<FreshLibrary>(service);
    const std::string deviceId = fresh->sync->requireCredentialStore()->identity().id;
    service.control("POST", "/test/sign-in-as",
                    {{"deviceId", deviceId}, {"accountId", maker.accountId}});
    return std::pair(std::move(fresh), deviceId);
  };
  const auto check = [&](FreshLibrary& fresh) {
    if (fresh.sync->errorMessage() || !fresh.sync->ready())
      state.SkipWithError(("the recovery failed: " + fresh.sync->status() + " " +
                           fresh.sync->errorMessage().value_or(""))
                              .c_str());
  };

  // The requests one recovery sends, counted once in the service's log.
  std::size_t requests = 0;
  {
    auto prepared = prepare();
    const std::int64_t before = service.lastRequest();
    prepared.first->recover(words);
    check(*prepared.first);
    test::SyncTestService::Device device{maker.accountId, prepared.second, maker.signingKey, {}};
    requests = service.requestsSince(before, device).size();
  }
  if (requests == 0) {
    state.SkipWithError("the recovery sent nothing");
    return;
  }

  std::vector<double> ours, bare;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      auto prepared = prepare();
      FreshLibrary& fresh = *prepared.first;
      bench::alternately(
          oursFirst, [&] { ours.push_back(bench::millisecondsOf([&] { fresh.recover(words); })); },
          [&] {
            bare.push_back(bench::millisecondsOf([&] {
              for (std::size_t r = 0; r < requests; ++r)
                if (bench::barePost(echo, ca, token) != 200) state.SkipWithError("bare POST failed");
            }));
          });
      check(fresh);
    }
  }
  bench::report(state, ours, bare, requests);
}
BENCHMARK(BM_RecoveryWithTheWordsOnAFreshLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
