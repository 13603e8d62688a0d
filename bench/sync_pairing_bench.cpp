// A whole pairing of a new library with a connected one through their controllers, each library
// with its own keyring (the new device opening its transfer and polling, the connected one
// listing the request, comparing and approving, the new one receiving the key, confirming and
// making its first pass), beside as many bare libcurl POSTs to the local sync service's echo
// route as the pairing sends requests, with the client's connection settings, sampled
// alternately in one run (--benchmark_filter=Pairing; ratio = pairing / bare POSTs). The pauses
// between the new device's polls pass on a manual clock, so only the work is timed. Each pairing
// starts from a new library and keyring signed in to the account, made outside the timing.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bare_https.h"
#include "large_library_environment.h"
#include "paired_samples.h"
#include "sync/http_sync_transport.h"
#include "sync/own_sync_service.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_controller.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

// A library with a controller whose keyring is in memory, its clock at the service's time.
struct PairingLibrary {
  PairingLibrary(test::SyncTestService& service, const std::string& name)
      : library("kivo-sync-pairing-bench-" + name, std::chrono::system_clock::now()),
        defaults(library.folder.path() / "prefs", "sync-pairing-bench") {
    library.paths.createDirectories();
    library.openEnvironment();
    SyncServices services;
    services.defaults = &defaults;
    services.serviceURL = service.url();
    services.credentials = [this](const std::string& nameSpace) {
      store = std::make_shared<KeyringSyncStore>(nameSpace, keychain);
      return store;
    };
    services.transport = [&service](const SyncDeviceIdentity& identity,
                                    std::shared_ptr<KeyringSyncStore> credentials) {
      return std::make_shared<HTTPSyncTransport>(service.url(), identity.signingKey,
                                                 std::move(credentials), service.clientOptions());
    };
    services.engine = [&service](AppEnvironment& env, std::weak_ptr<void> alive,
                                 const StoredSyncAccount& account,
                                 std::shared_ptr<HTTPSyncTransport> http) {
      return makeSyncEngineParts(env, std::move(alive), account, std::move(http),
                                 test::kObjectHostSuffix, test::objectStoreOptions(service));
    };
    sync = std::make_unique<SyncController>(*library.environment, SyncLaunchPolicy::enabled, true,
                                            std::move(services), name);
  }
  ~PairingLibrary() { sync.reset(); }

  bench::BenchLibrary library;
  UserDefaults defaults;
  std::shared_ptr<InMemorySyncKeyring> keychain = std::make_shared<InMemorySyncKeyring>();
  std::shared_ptr<KeyringSyncStore> store;
  std::unique_ptr<SyncController> sync;
};

// Runs the libraries' main threads until `condition` holds; the clock of a library pausing
// between its polls moves on while no main thread has anything to run, so the pauses cost no
// real time.
using Libraries = std::vector<PairingLibrary*>;
bool pumpUntil(const Libraries& libraries, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto posted = [&] {
    int n = 0;
    for (PairingLibrary* l : libraries) n += l->library.main.posted();
    return n;
  };
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const int before = posted();
    for (PairingLibrary* l : libraries) l->library.main.runAfter(0);
    if (posted() == before) {
      // Only the receiving pause moves its clock: nothing else may age the transfer.
      for (PairingLibrary* l : libraries)
        if (l->sync->receiving() && l->library.clock.scheduledCount() > 0)
          l->library.clock.advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return true;
}

// Runs one operation to its end.
bool run(const Libraries& libraries, const std::function<void(std::function<void()>)>& operation) {
  bool done = false;
  operation([&] { done = true; });
  return pumpUntil(libraries, [&] { return done; });
}

// Joins the library's device to `accountId` (a passkey sign-in's session) and connects it.
void join(test::SyncTestService& service, PairingLibrary& lib, const std::string& accountId) {
  const SyncDeviceIdentity identity = lib.sync->requireCredentialStore()->identity();
  const nlohmann::json credentials = service.control(
      "POST", "/test/devices",
      {{"accountId", accountId},
       {"deviceId", identity.id},
       {"signingKey", SyncWire::base64URLEncode(identity.signingKey.publicKey())},
       {"transferKey", SyncWire::base64URLEncode(identity.transferKey.publicKey())}});
  lib.store->saveCredentials(SyncCredentials::fromJSON(credentials));
}

void connectAndRefresh(PairingLibrary& lib, const Libraries& libraries) {
  run(libraries, [&](auto done) {
    lib.sync->runAction(
        [&] {
          lib.sync->connect();
          lib.sync->refreshAccountState();
        },
        done);
  });
}

// One pairing from the new device's request to its first pass; answers what went wrong.
std::string pair(PairingLibrary& old, PairingLibrary& fresh) {
  SyncController& o = *old.sync;
  SyncController& f = *fresh.sync;
  const Libraries both{&old, &fresh};
  // A transfer expires at most 600 s after the service made it, which is not ahead of these
  // clocks only while they do not lag the service's.
  for (PairingLibrary* l : both)
    l->library.clock.setWallTime(std::chrono::system_clock::now() + std::chrono::seconds(30));
  run(both, [&](auto done) { f.receiveSyncKeyIfIdle(done); });
  if (!f.receivingInvitation()) return "no transfer opened: " + f.errorMessage().value_or("");
  const std::string transferId = f.receivingInvitation()->transferId;
  const auto listed = [&] {
    for (const auto& r : o.pendingDeviceRequests())
      if (r.transferId == transferId) return true;
    return false;
  };
  while (!listed()) {
    run(both, [&](auto done) { o.refreshPairingRequests(done); });
    if (o.pairingRequestError()) return *o.pairingRequestError();
  }
  for (const auto& r : o.pendingDeviceRequests())
    if (r.transferId == transferId) run(both, [&](auto done) { o.compareRequest(r, done); });
  if (!o.senderVerificationWords()) return "no words: " + o.errorMessage().value_or("");
  if (!pumpUntil(both, [&] { return f.receivingVerificationWords().has_value(); }))
    return "the new device saw no words";
  if (f.receivingVerificationWords() != o.senderVerificationWords()) return "the words differ";
  run(both, [&](auto done) { o.approveSending(done); });
  // The receiving task ends after acknowledging the key; confirming waits for that.
  if (!pumpUntil(both, [&] { return !f.receiving(); }) || !f.pendingPairing())
    return "no key received: " + f.errorMessage().value_or("");
  run(both, [&](auto done) { f.confirmPairing(done); });
  o.endSending();
  if (!f.ready() || f.errorMessage()) return "not ready: " + f.errorMessage().value_or("");
  return {};
}

void BM_PairingANewDeviceWithTheSixWords(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-pairing-bench");
  test::SyncTestService service;
  const std::string echo = service.url() + "/test/echo";
  const std::string ca = *service.clientOptions().extraTrustedCertificatesPEM;
  const std::string token = bench::controlToken();

  // The connected library, ready.
  PairingLibrary old(service, "Desk");
  const test::SyncTestService::Device account = service.signIn(*old.sync->requireCredentialStore());
  connectAndRefresh(old, {&old});
  old.store->clearPendingRecoveryWords();
  run({&old},
      [&](auto done) { old.sync->runAction([&] { old.sync->refreshAccountState(); }, done); });
  old.sync->updateSecretsVisibility(true);
  if (!old.sync->ready()) {
    state.SkipWithError(("the connected library is not ready: " + old.sync->status()).c_str());
    return;
  }

  const auto prepare = [&] {
    auto fresh = std::make_unique<PairingLibrary>(service, "Laptop");
    join(service, *fresh, account.accountId);
    connectAndRefresh(*fresh, {&old, fresh.get()});
    fresh->sync->updateSecretsVisibility(true);
    return fresh;
  };

  // The requests one pairing sends, both devices', counted once in the service's log.
  std::size_t requests = 0;
  {
    auto fresh = prepare();
    const std::int64_t before = service.lastRequest();
    if (const std::string failed = pair(old, *fresh); !failed.empty()) {
      state.SkipWithError(("the pairing failed: " + failed).c_str());
      return;
    }
    const std::string freshId = fresh->store->identity().id;
    for (const std::string& deviceId : {account.deviceId, freshId})
      requests +=
          service.requestsSince(before, {account.accountId, deviceId, account.signingKey, {}})
              .size();
  }

  std::vector<double> ours, bare;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      auto fresh = prepare();
      std::string failed;
      bench::alternately(
          oursFirst,
          [&] { ours.push_back(bench::millisecondsOf([&] { failed = pair(old, *fresh); })); },
          [&] {
            bare.push_back(bench::millisecondsOf([&] {
              for (std::size_t r = 0; r < requests; ++r)
                if (bench::barePost(echo, ca, token) != 200)
                  state.SkipWithError("bare POST failed");
            }));
          });
      if (!failed.empty()) state.SkipWithError(("the pairing failed: " + failed).c_str());
    }
  }
  bench::report(state, ours, bare, requests);
}
BENCHMARK(BM_PairingANewDeviceWithTheSixWords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
