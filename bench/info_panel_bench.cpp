// The info panel's Backlinks refresh on the shared 100,000-note library for a note that 1,000
// notes mention, beside the bare backlinks read of the same note, sampled alternately in one
// run (ratios refresh / bare read). Each refresh follows a change of the data generation, so it
// computes anew, and includes handing the result back to the main thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "infopanel/info_panel_model.h"
#include "large_library_environment.h"
#include "links/note_links.h"
#include "paired_samples.h"
#include "synced_file.h"
#include "test_support/waiting_executor.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

struct InfoOnLargeLibrary : bench::BenchLibrary {
  static constexpr int kMentioning = 1000;

  InfoOnLargeLibrary() : BenchLibrary("kivo-bench-info-panel") {
    bench::placeLargeLibrary(paths, "KIVO_BENCH_INFO_NOTES");
    openEnvironment();
    const NoteStore& store = environment->store();
    target = store.createNote("# Quarterly Harbour Survey\n", bench::LargeLibrary::now).id;
    for (int i = 0; i < kMentioning; ++i) {
      const std::string text = "# Visit " + std::to_string(i) + "\n" +
                               (i % 2 ? "Notes from the [[Quarterly Harbour Survey]] walk.\n"
                                      : "Notes from the Quarterly Harbour Survey walk.\n");
      store.createNote(text, bench::LargeLibrary::now);
    }
    main.runAfter(0);
    InfoPanelModel::Owner owner;
    owner.shownNoteId = [this] { return std::optional<std::string>(target); };
    info = std::make_unique<InfoPanelModel>(*environment, nullptr, owner, worker);
    info->setTab(InfoPanelModel::Tab::backlinks);
  }

  std::string target;
  std::unique_ptr<InfoPanelModel> info;
};

void BM_InfoPanelBacklinksRefresh(benchmark::State& state) {
  InfoOnLargeLibrary m;
  std::vector<double> path, limit;
  std::size_t rows = 0;
  // Hidden first, so that the first sample computes anew too.
  m.info->viewDisappeared();
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      const std::int64_t before = m.info->backlinksComputations();
      path.push_back(bench::millisecondsOf([&] {
        // Coming on screen after being hidden computes anew; the result comes back on main.
        const int posted = m.main.posted();
        m.info->viewAppeared();
        m.main.runAfter(posted + 1);
      }));
      if (m.info->backlinksComputations() != before + 1)
        state.SkipWithError("the refresh did not compute");
      rows = m.info->backlinks().linked.size() + m.info->backlinks().unlinked.size();
      m.info->viewDisappeared();
      limit.push_back(bench::millisecondsOf([&] {
        const Backlinks bare = NoteLinks(m.environment->store()).backlinks(m.target);
        benchmark::DoNotOptimize(bare.linked.size());
      }));
    }
  }
  bench::report(state, path, limit, rows);
}
BENCHMARK(BM_InfoPanelBacklinksRefresh)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
