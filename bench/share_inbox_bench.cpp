// The application's drain of the share inbox: 100 waiting captures applied at an activation,
// against writing the same 100 notes through the store directly, alternating which goes first.
// Writing the items into the container is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "captureinbox/capture_inbox.h"
#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "foundation/uuid_v7.h"
#include "paired_samples.h"
#include "synced_file.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

constexpr int kCaptures = 100;

class InlineWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { task(); }
};

std::string captureText(int i) {
  return "Shared link " + std::to_string(i) + "\nhttps://example.com/articles/" +
         std::to_string(i) + "\nA few words that came with it.";
}

void BM_DrainShareInboxBesideStoreWrites(benchmark::State& state) {
  bench::BenchFolder folder("kivo-bench-share-inbox");
  ManualMainExecutor main;
  ManualClock clock;
  InlineWorker worker;
  AppEnvironment::Inputs in;
  in.paths = AppPaths{folder.path() / "Library"};
  in.createsLibraryFolder = true;
  in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
  in.notifierFolder = folder.path() / "notify";
  in.shareContainer = folder.path() / "group";
  in.main = &main;
  in.clock = &clock;
  in.worker = &worker;
  AppEnvironment environment(std::move(in));
  main.runUntilIdle();
  const CaptureInbox inbox = CaptureInbox::inContainer(folder.path() / "group");

  std::vector<double> drains, writes;
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCaptures; ++i) {
      inbox.enqueue(CaptureRequest{1,
                                   newUUIDv7(std::chrono::system_clock::now()),
                                   CaptureRequest::Mode::save,
                                   {},
                                   captureText(i),
                                   {}},
                    {});
    }
    const auto drain = [&] {
      drains.push_back(bench::millisecondsOf([&] {
        if (environment.drainShareInbox().size() != kCaptures) state.SkipWithError("not applied");
      }));
    };
    const auto write = [&] {
      writes.push_back(bench::millisecondsOf([&] {
        for (int i = 0; i < kCaptures; ++i)
          benchmark::DoNotOptimize(environment.store().createNote(captureText(i), clock.now()));
      }));
    };
    if (round++ % 2 == 0) {
      drain();
      write();
    } else {
      write();
      drain();
    }
    // The change notifications the writes posted.
    main.runUntilIdle();
  }
  bench::report(state, drains, writes, kCaptures);
}
BENCHMARK(BM_DrainShareInboxBesideStoreWrites)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sampleCount());

}  // namespace
}  // namespace kivo
