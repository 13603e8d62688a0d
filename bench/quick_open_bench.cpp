// Quick-open ranking of one keystroke's query over 100,000 note titles, as the panel runs it on
// every change of its text (limit 50). The index is made in memory from generated titles.

#include <benchmark/benchmark.h>

#include <string>

#include "corpus.h"
#include "foundation/search_fold.h"
#include "search/quick_open.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 100'000;
constexpr std::uint64_t kSeed = 11;

const QuickOpen& titleIndex() {
  static const QuickOpen index = [] {
    QuickOpen q;
    for (std::size_t i = 0; i < kNotes; ++i) {
      const bool archived = i % 10 == 9;
      q.noteIds.push_back("note-" + std::to_string(i));
      q.noteTitles.push_back(bench::Corpus::titleOf(i, kSeed));
      q.noteModified.push_back(2461000.0 - static_cast<double>(i) / 288.0);
      q.noteArchived.push_back(archived);
      q.noteBaseScores.push_back(static_cast<std::int64_t>(i < 40'000 ? 12 - i / 4'000 : 0) -
                                 (archived ? 20 : 0));
      q.noteCorpus.append(searchFold(q.noteTitles.back()));
      (archived ? q.archivedByRecency : q.inNotesByRecency).push_back(i);
    }
    return q;
  }();
  return index;
}

void BM_QuickOpenRanking(benchmark::State& state, const char* query) {
  const QuickOpen& index = titleIndex();
  std::size_t results = 0;
  for (auto _ : state) {
    auto ranked = index.search(query, 50, "en_US");
    results = ranked.size();
    benchmark::DoNotOptimize(ranked);
  }
  state.counters["results"] = static_cast<double>(results);
}

BENCHMARK_CAPTURE(BM_QuickOpenRanking, empty, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickOpenRanking, one_letter, "m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickOpenRanking, three_letters, "mee")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickOpenRanking, word, "meeting")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickOpenRanking, two_words, "project plan")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickOpenRanking, scattered, "qo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickOpenRanking, no_match, "zqxj")->Unit(benchmark::kMillisecond);

}  // namespace
