// The x-callback search action with a valid token on the generated 100,000-note library,
// sampled alternately in one run with LibraryQueries::search of the same term over the same
// scope (ratio = ours / reference): the cost of the token check, the settings reads, the tags
// of the listed notes and the JSON list on top of the search itself.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "automation/base/automation_token.h"
#include "automation/xcallback/x_callback_executor.h"
#include "large_library.h"
#include "paired_samples.h"
#include "readside/library_queries.h"
#include "store/settings.h"

namespace {

using namespace kivo;
using bench::LargeLibrary;

void BM_XCallbackSearch(benchmark::State& state) {
  const LargeLibrary& library = LargeLibrary::shared();
  const AutomationContext context = LargeLibrary::automationContext();
  const XCallbackExecutor executor(library.automationLibrary(), context, {}, {});
  const std::string token = AutomationToken::current(Settings(library.db()));
  const std::string term = "invoice";
  const XCallbackRequest request =
      XCallbackRequest::parse("kivonotes://x-callback-url/search?term=" + term + "&token=" + token);

  std::vector<double> path, reference;
  std::size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      path.push_back(bench::millisecondsOf([&] {
        const XCallbackOutcome outcome = executor.run(request);
        if (outcome.failure || !outcome.success || outcome.success->empty())
          state.SkipWithError("the search action failed");
        else
          bytes = outcome.success->back().second.size();
      }));
      reference.push_back(bench::millisecondsOf([&] {
        rows = library.db()
                   .read([&](Connection& c) {
                     return LibraryQueries::search(term, SidebarScope::notes(),
                                                   NoteSort::modifiedDescending, std::nullopt,
                                                   LargeLibrary::now, SearchCalendar{"UTC"},
                                                   context.locale, std::nullopt, 0, c);
                   })
                   .items.size();
      }));
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  bench::report(state, path, reference, 1);
}
BENCHMARK(BM_XCallbackSearch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
