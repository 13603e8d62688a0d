// The Next Up card of a window on the shared 100,000-note library: reading the card again after a
// library change (an edit of a note the card does not show), as the window's model does, beside
// the bare card query of the same library, sampled alternately in one run (ratio path / limit).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "environment/app_environment.h"
#include "focus/focus_card.h"
#include "foundation/clock.h"
#include "large_library.h"
#include "large_library_environment.h"
#include "nextup/next_up_model.h"
#include "paired_samples.h"
#include "synced_file.h"
#include "test_support/waiting_executor.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

struct NextUpOnLargeLibrary : bench::LargeLibraryEnvironment {
  NextUpOnLargeLibrary()
      : LargeLibraryEnvironment("kivo-bench-next-up", bench::LargeLibrary::now),
        nextUp(NextUpModel::make(*environment)) {}
  std::shared_ptr<NextUpModel> nextUp;
};

void BM_NextUpCardAfterALibraryChange(benchmark::State& state) {
  NextUpOnLargeLibrary m;
  const NoteStore& store = m.environment->store();
  const FocusCard card(store);
  m.nextUp->refresh();
  if (!m.nextUp->candidate()) state.SkipWithError("the card shows nothing");
  const std::string shown = m.nextUp->candidate() ? m.nextUp->candidate()->noteId() : "";
  const std::string edited = store.createNote("Bench\nplain text", bench::LargeLibrary::now).id;
  std::vector<double> path, limit;
  int edit = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      const Note note = *store.note(edited);
      store.commitText(edited, note.text + " " + std::to_string(++edit), note.revision,
                       bench::LargeLibrary::now, false);
      path.push_back(bench::millisecondsOf([&] { m.nextUp->refresh(); }));
      if (!m.nextUp->candidate() || m.nextUp->candidate()->noteId() != shown)
        state.SkipWithError("the card changed");
      limit.push_back(bench::millisecondsOf([&] {
        benchmark::DoNotOptimize(card.candidate(bench::LargeLibrary::now));
      }));
    }
  }
  bench::report(state, path, limit, 1);
}
BENCHMARK(BM_NextUpCardAfterALibraryChange)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
