// The first paint of the Sync tab for a ready device whose account has 20 devices (the pane made,
// laid out and drawn into a window), beside the first paint of an empty tab in the same window,
// against one local sync service, sampled alternately in one run
// (--benchmark_filter=SyncPane; ratio = Sync tab / empty tab).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "large_library_environment.h"
#include "paired_samples.h"
#include "sync/own_sync_service.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncpane/sync_settings_pane.h"
#include "syncui/sync_controller.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;

constexpr int kDevices = 20;

// Runs the main thread's tasks and Qt's events until `done`, the manual clock moving meanwhile.
void pumpUntil(bench::BenchLibrary& library, const std::function<bool()>& done) {
  while (!done()) {
    const int before = library.main.posted();
    library.clock.advance(std::chrono::milliseconds(1));
    library.main.runAfter(0);
    QApplication::processEvents();
    if (library.main.posted() == before) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void runAndWait(bench::BenchLibrary& library, SyncController& sync,
                void (SyncController::*operation)(std::function<void()>)) {
  bool done = false;
  (sync.*operation)([&] { done = true; });
  pumpUntil(library, [&] { return done; });
}

// Makes `make` a tab of `window`, shows it and draws it once; then removes it.
template <class Make>
void paintTab(QWidget& window, Make&& make) {
  QWidget* tab = make();
  window.layout()->addWidget(tab);
  tab->show();
  window.adjustSize();
  const QPixmap drawn = window.grab();
  benchmark::DoNotOptimize(drawn.cacheKey());
  delete tab;
}

void BM_SyncPaneFirstPaintWithTwentyDevices(benchmark::State& state) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "kivo_bench";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  test::OwnSyncService own("kivo-sync-pane-bench");
  test::SyncTestService service;
  bench::BenchLibrary library("kivo-sync-pane-bench");
  library.paths.createDirectories();
  library.openEnvironment();

  auto keychain = std::make_shared<InMemorySyncKeyring>();
  std::shared_ptr<KeyringSyncStore> store;
  UserDefaults defaults(library.folder.path() / "prefs", "sync-pane-bench");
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
    return makeSyncEngineParts(env, std::move(alive), account, std::move(http),
                               test::kObjectHostSuffix, test::objectStoreOptions(service));
  };
  auto sync = std::make_unique<SyncController>(*library.environment, SyncLaunchPolicy::enabled,
                                               true, std::move(services), "Bench");

  // A ready device, its first words saved, in an account with 19 other devices.
  const test::SyncTestService::Device device = service.signIn(*sync->requireCredentialStore());
  runAndWait(library, *sync, &SyncController::connectAndSync);
  store->clearPendingRecoveryWords();
  sync->hideSecrets();
  for (int i = 1; i < kDevices; ++i) {
    KeyringSyncStore other("bench.other." + std::to_string(i), keychain);
    const SyncDeviceIdentity identity = other.identity();
    service.control("POST", "/test/devices",
                    {{"accountId", device.accountId},
                     {"deviceId", identity.id},
                     {"signingKey", SyncWire::base64URLEncode(identity.signingKey.publicKey())},
                     {"transferKey", SyncWire::base64URLEncode(identity.transferKey.publicKey())}});
  }
  runAndWait(library, *sync, &SyncController::refreshDevices);
  if (!sync->ready() || sync->devices().size() != kDevices) {
    state.SkipWithError(
        ("not ready with 20 devices: " + sync->status() + " " + sync->errorMessage().value_or(""))
            .c_str());
    return;
  }

  QWidget window;
  window.setFixedWidth(500);
  new QVBoxLayout(&window);
  window.show();
  std::vector<double> pane, empty;
  bool paneFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      bench::alternately(
          paneFirst,
          [&] {
            pane.push_back(bench::millisecondsOf([&] {
              paintTab(window, [&] {
                return new SyncSettingsPane(sync.get(), library.clock, library.main);
              });
            }));
          },
          [&] {
            empty.push_back(
                bench::millisecondsOf([&] { paintTab(window, [] { return new QWidget; }); }));
          });
      // The pane's refreshes run between samples, never inside one.
      pumpUntil(library, [&] { return !sync->busy(); });
    }
  }
  bench::report(state, pane, empty, kDevices);
  sync.reset();
}
BENCHMARK(BM_SyncPaneFirstPaintWithTwentyDevices)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
