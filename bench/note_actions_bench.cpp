// Archiving 1,000 selected notes through a window's library model on the shared 100,000-note
// library, until its list shows the result (the model re-reads the list before and after and
// registers the undo), beside the store's archive of 1,000 other listed ids alone; sampled
// alternately in one run (ratio path / limit). Both sets go back among the notes between
// samples, outside the timings.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "environment/app_environment.h"
#include "environment/undo_manager.h"
#include "foundation/clock.h"
#include "large_library.h"
#include "large_library_environment.h"
#include "library/library_model.h"
#include "paired_samples.h"
#include "synced_file.h"
#include "test_support/waiting_executor.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

struct ActionsOnLargeLibrary : bench::LargeLibraryEnvironment {
  ActionsOnLargeLibrary()
      : LargeLibraryEnvironment("kivo-bench-note-actions"), library(makeModel()) {
    library->undoManager = undo;
  }
  std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
  std::unique_ptr<LibraryModel> library;
};

void BM_ArchiveThousandSelected(benchmark::State& state) {
  ActionsOnLargeLibrary m;
  constexpr std::size_t kSelected = 1000;
  const NoteStore& store = m.environment->store();
  std::vector<double> path, limit;
  std::size_t listed = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      const std::vector<NoteListKey>& items = m.library->items();
      if (items.size() < 2 * kSelected) return state.SkipWithError("too few notes listed");
      // Spread over the list, as a selection made by hand across a long list would be.
      std::vector<std::string> chosen, other;
      for (std::size_t j = 0; j < 2 * kSelected; ++j) {
        const std::string& id = items[(j * 37 + i) % items.size()].id;
        (j % 2 == 0 ? chosen : other).push_back(id);
      }
      m.library->selectNotes(std::set<std::string>(chosen.begin(), chosen.end()));
      path.push_back(bench::millisecondsOf([&] { m.library->archiveSelected("archive"); }));
      if (m.library->isListed(chosen.front())) state.SkipWithError("the list still shows it");
      listed = m.library->items().size();
      limit.push_back(
          bench::millisecondsOf([&] { store.archive(other, bench::LargeLibrary::now); }));
      store.restore(chosen);
      store.restore(other);
      m.undo->removeAllActions();
      m.library->refresh();
    }
  }
  bench::report(state, path, limit, listed);
}
BENCHMARK(BM_ArchiveThousandSelected)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
