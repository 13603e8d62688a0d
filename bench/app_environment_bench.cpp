// Composing the application's environment on the shared 100,000-note library, against opening
// that library's bare database: what the environment adds to a launch. And one change
// notification with 20 open, unchanged notes and sharing on, against the reads it cannot avoid.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "captureinbox/recent_notes_file.h"
#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "large_library.h"
#include "paired_samples.h"
#include "synced_file.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

// The vault's launch clean-up runs right away, as a worker would run it soon after.
class InlineWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { task(); }
};

// A copy of the shared large library in its own folder, and what an environment over it needs.
struct LargeLibraryCopy {
  explicit LargeLibraryCopy(const std::string& prefix)
      : folder(prefix), paths{folder.path() / "Library"} {
    paths.createDirectories();
    std::filesystem::copy_file(bench::LargeLibrary::shared().file(), paths.databaseURL());
  }
  AppEnvironment::Inputs inputs() {
    AppEnvironment::Inputs in;
    in.paths = paths;
    in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
    in.notifierFolder = folder.path() / "notify";
    in.main = &main;
    in.clock = &clock;
    in.worker = &worker;
    return in;
  }

  bench::BenchFolder folder;
  AppPaths paths;
  ManualMainExecutor main;
  ManualClock clock;
  InlineWorker worker;
};

void BM_ComposeEnvironmentOnLargeLibrary(benchmark::State& state) {
  LargeLibraryCopy library("kivo-bench-environment");
  const AppPaths& paths = library.paths;
  auto compose = [&] {
    AppEnvironment environment(library.inputs());
    library.main.runUntilIdle();
    benchmark::DoNotOptimize(environment.launchSteps().size());
  };
  auto bare = [&] {
    AppDatabase db(paths.databaseURL());
    benchmark::DoNotOptimize(&db);
  };
  compose();  // the copy is migrated once, outside the samples
  std::vector<double> environment, database;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      environment.push_back(bench::millisecondsOf(compose));
      database.push_back(bench::millisecondsOf(bare));
    }
  }
  bench::report(state, environment, database, bench::LargeLibrary::kNotes);
}
BENCHMARK(BM_ComposeEnvironmentOnLargeLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LibraryDidChangeWithOpenSessions(benchmark::State& state) {
  LargeLibraryCopy library("kivo-bench-library-change");
  ManualMainExecutor& main = library.main;
  AppEnvironment::Inputs inputs = library.inputs();
  inputs.shareContainer = library.folder.path() / "share";
  AppEnvironment environment(std::move(inputs));
  main.runUntilIdle();
  const NoteStore& store = environment.store();
  const std::vector<std::string> ids = store.db().read([](Connection& c) {
    std::vector<std::string> found;
    auto statement = c.prepare(
        "SELECT id FROM note WHERE location = 'notes' AND deletedAt IS NULL AND isLocked = 0 "
        "LIMIT 20");
    while (statement.step()) found.push_back(statement.columnText(0));
    return found;
  });
  std::vector<std::shared_ptr<NoteSession>> sessions;
  for (const auto& id : ids) sessions.push_back(environment.openSession(id));

  auto change = [&] {
    environment.libraryDidChange();
    main.runUntilIdle();
  };
  auto reads = [&] {
    std::int64_t sum = 0;
    for (const auto& id : ids) sum += store.revision(id).value_or(0);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(RecentNotesFile::recentNotes(store, false));
  };
  std::vector<double> path, limit;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount() * 10; i < n; ++i) {
      path.push_back(bench::millisecondsOf(change));
      limit.push_back(bench::millisecondsOf(reads));
    }
  }
  if (environment.externalChangeCallCount() != 0) state.SkipWithError("a session was changed");
  bench::report(state, path, limit, ids.size());
}
BENCHMARK(BM_LibraryDidChangeWithOpenSessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
