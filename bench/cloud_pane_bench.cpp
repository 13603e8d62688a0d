// Opening the settings window on its iCloud tab while iCloud sync is on and up to date (the
// window made, its pane built over the controller, laid out and drawn), beside opening it on
// the General tab, in one run over a cloud folder on this computer, sampled alternately
// (--benchmark_filter=CloudPane; ratio = iCloud tab / General tab).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appmodel/app_model.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "environment/capture_settings.h"
#include "foundation/user_defaults.h"
#include "large_library_environment.h"
#include "paired_samples.h"
#include "scenes/kivo_notes_app.h"
#include "settings/settings_tab.h"

namespace {

using namespace kivo;

// Runs the main thread's tasks and Qt's events until `done`, or false after a minute.
bool pumpUntil(test::WaitingExecutor& main, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    main.runAfter(0);
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

void BM_CloudPaneOpenWithSyncOn(benchmark::State& state) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "kivo_bench";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  bench::BenchFolder folder("kivo-cloud-pane-bench");
  const AppPaths paths{folder.path() / "Library"};
  const std::filesystem::path cloudFolder = folder.path() / "cloud";
  std::filesystem::create_directories(cloudFolder);
  test::WaitingExecutor main;
  ManualClock clock;
  bench::InlineWorker worker;
  ManualApplicationActivation activation(true);
  auto keychain = std::make_shared<InMemoryCloudKeyring>();

  CloudSyncServices services;
  services.configuration =
      CloudDatabaseConfiguration{CloudSyncServices::localContainer, "KivoNotes"};
  services.gateway = [&cloudFolder, configuration = *services.configuration](
                         const CloudSyncGatewayRequest& request) {
    return CloudSyncServices::makeGateway(configuration, cloudFolder, request);
  };
  services.keychain = [keychain](const std::string& nameSpace) {
    auto store = std::make_shared<InMemoryCloudKeySeedStore>(keychain, nameSpace);
    return CloudKeyringParts{store, store};
  };
  services.clock = &clock;

  AppEnvironment::Inputs in;
  in.paths = paths;
  in.createsLibraryFolder = true;
  in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
  in.notifierFolder = folder.path() / "notify";
  in.main = &main;
  in.clock = &clock;
  in.worker = &worker;
  in.cloudSyncAvailable = true;
  in.makeCloudSyncController = [&](AppEnvironment& environment) {
    CloudSyncScheduler::Events events;
    events.activation = &activation;
    return std::make_unique<CloudSyncController>(environment, services, true,
                                                 CloudSyncScheduler::Timing{}, std::move(events));
  };
  UserDefaults defaults(folder.path() / "defaults", "cloud-pane-bench");
  CaptureSettings captureSettings(defaults, false);
  auto app = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)),
                                        defaults, true);
  auto scenes = std::make_unique<KivoNotesApp>(app.get(), std::nullopt, captureSettings, [] {});

  // Sync on and up to date, its recovery choice made as the sheet's "Skip for now" makes it.
  auto& cloud = *dynamic_cast<CloudSyncController*>(app->environment().cloudSync());
  cloud.turnOn();
  if (!pumpUntil(main, [&] { return cloud.recoveryPurpose() && !cloud.isWorking(); }) ||
      !cloud.skipRecoveryWords(true) ||
      !pumpUntil(main, [&] {
        return !cloud.isWorking() && cloud.state().kind() == CloudSyncState::Kind::upToDate;
      })) {
    state.SkipWithError(("iCloud sync did not come up: " + cloud.state().headline() + " " +
                         cloud.state().statusDetail() + (cloud.isWorking() ? " (working) " : " ") +
                         cloud.problem().value_or(""))
                            .c_str());
    return;
  }

  // Opens the window on `tab` as the stored choice, draws it once, then closes it for good.
  auto open = [&](SettingsTab tab) {
    defaults.set(kSettingsTabDefaultsKey, std::string(rawValue(tab)));
    QWidget* window = scenes->openSettings();
    QApplication::processEvents();
    const QPixmap drawn = window->grab();
    benchmark::DoNotOptimize(drawn.cacheKey());
    delete window;
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  std::vector<double> icloud, general;
  bool icloudFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      bench::alternately(
          icloudFirst,
          [&] { icloud.push_back(bench::millisecondsOf([&] { open(SettingsTab::icloud); })); },
          [&] { general.push_back(bench::millisecondsOf([&] { open(SettingsTab::general); })); });
      pumpUntil(main, [&] { return !cloud.isWorking(); });
    }
  }
  bench::report(state, icloud, general, 1);
  scenes.reset();
  app.reset();
}
BENCHMARK(BM_CloudPaneOpenWithSyncOn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
