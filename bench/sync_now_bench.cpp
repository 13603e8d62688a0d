// "Sync Now" on an up-to-date library of 10,000 notes (the controller's pass: the open editors
// committed, journal recovery, the engine's run, the summary text and the device list) beside
// the bare SyncEngine::run of the same library and account, against one local sync service,
// sampled alternately in one run (--benchmark_filter=SyncNow; ratio = Sync Now / engine run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "large_library_environment.h"
#include "paired_samples.h"
#include "store/note_store.h"
#include "sync/own_sync_service.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_controller.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 10'000;

// Runs the main thread's tasks until `done`, the manual clock moving meanwhile.
void pumpUntil(bench::BenchLibrary& library, const bool& done) {
  while (!done) {
    const int before = library.main.posted();
    library.clock.advance(std::chrono::milliseconds(1));
    library.main.runAfter(0);
    if (library.main.posted() == before) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void runAndWait(bench::BenchLibrary& library, SyncController& sync,
                void (SyncController::*operation)(std::function<void()>)) {
  bool done = false;
  (sync.*operation)([&] { done = true; });
  pumpUntil(library, done);
}

void BM_SyncNowOnAnUpToDateLibrary(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-now-bench");
  test::SyncTestService service;
  bench::BenchLibrary library("kivo-sync-now-bench");
  library.paths.createDirectories();
  {
    AppDatabase db(library.paths.databaseURL());
    NoteStore store(db, nullptr, library.paths);
    const Timestamp start = library.clock.now() - std::chrono::hours(24 * 365);
    for (std::size_t i = 0; i < kNotes; ++i)
      store.createNote("Note " + std::to_string(i) + "\n\nSome text of note " + std::to_string(i),
                       start + std::chrono::minutes(i));
  }
  library.openEnvironment();
  AppEnvironment& environment = *library.environment;

  auto keychain = std::make_shared<InMemorySyncKeyring>();
  std::shared_ptr<KeyringSyncStore> store;
  std::shared_ptr<SyncEngine> engine;
  UserDefaults defaults(library.folder.path() / "prefs", "sync-now-bench");
  SyncServices services;
  services.defaults = &defaults;
  services.credentials = [&](const std::string& nameSpace) {
    store = std::make_shared<KeyringSyncStore>(nameSpace, keychain);
    return store;
  };
  services.transport = [&](const SyncDeviceIdentity& identity,
                           std::shared_ptr<KeyringSyncStore> credentials) {
    return std::make_shared<HTTPSyncTransport>(service.url(), identity.signingKey,
                                               std::move(credentials), service.clientOptions());
  };
  services.engine = [&](AppEnvironment& env, std::weak_ptr<void> alive,
                        const StoredSyncAccount& account, std::shared_ptr<HTTPSyncTransport> http) {
    SyncEngineParts parts = makeSyncEngineParts(env, std::move(alive), account, std::move(http),
                                                test::kObjectHostSuffix,
                                                test::objectStoreOptions(service));
    engine = parts.engine;
    return parts;
  };
  auto sync = std::make_unique<SyncController>(environment, SyncLaunchPolicy::enabled, true,
                                               std::move(services), "Bench");

  // A device signed in to a new account, its first keys made and their words saved.
  service.signIn(*sync->requireCredentialStore());
  runAndWait(library, *sync, &SyncController::connectAndSync);
  store->clearPendingRecoveryWords();
  // The first passes send the library a few batches at a time; then nothing is left to do.
  runAndWait(library, *sync, &SyncController::connectAndSync);
  for (int pass = 0; pass < 20 && sync->status() != "All notes are up to date"; ++pass)
    runAndWait(library, *sync, &SyncController::syncNow);
  if (sync->status() != "All notes are up to date" || !engine) {
    state.SkipWithError(
        ("the library did not sync: " + sync->status() + " " + sync->errorMessage().value_or(""))
            .c_str());
    return;
  }

  std::vector<double> syncNow, bare;
  bool syncNowFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      bench::alternately(
          syncNowFirst,
          [&] {
            syncNow.push_back(bench::millisecondsOf(
                [&] { runAndWait(library, *sync, &SyncController::syncNow); }));
          },
          [&] { bare.push_back(bench::millisecondsOf([&] { engine->run(); })); });
      if (sync->status() != "All notes are up to date")
        state.SkipWithError(("Sync Now failed: " + sync->status()).c_str());
    }
  }
  bench::report(state, syncNow, bare, kNotes);
  sync.reset();
}
BENCHMARK(BM_SyncNowOnAnUpToDateLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
