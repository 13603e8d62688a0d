// Quick-open ranking of one keystroke's query over 100,000 note titles, as the panel runs it on
// every change of its text (limit 50). The index is made in memory from generated titles. The
// whole keystroke through the panel (query, ranking, the list's reset, the panel's layout) is
// measured beside the bare ranking of the same queries and against a 16 ms frame.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "foundation/search_fold.h"
#include "paired_samples.h"
#include "quickopen/quick_open_model.h"
#include "quickopen/quick_open_panel.h"
#include "search/quick_open.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 100'000;
constexpr std::uint64_t kSeed = 11;

// Built on the first call and shared from then on. Both benchmarks call it before their timed
// loop, so building the index is in no sample.
const QuickOpen& titleIndex() {
  static const QuickOpen index = [] {
    QuickOpen q;
    for (std::size_t i = 0; i < kNotes; ++i) {
      const bool archived = i % 10 == 9;
      q.noteIds.push_back("note-" + std::to_string(i));
      q.noteTitles.push_back(bench::Corpus::titleOf(i, kSeed));
      // The value falls as i grows, so pushing the indexes in order leaves both recency lists with
      // the newest note first.
      q.noteModified.push_back(2461000.0 - static_cast<double>(i) / 288.0);
      q.noteArchived.push_back(archived);
      // Integer division makes steps of 4,000 notes: notes 0 to 3,999 start from 12, notes 36,000
      // to 39,999 from 3, and later ones from 0. An archived note gets 20 less, so note 9 ends at
      // -8.
      q.noteBaseScores.push_back(static_cast<std::int64_t>(i < 40'000 ? 12 - i / 4'000 : 0) -
                                 (archived ? 20 : 0));
      // Appended once per note, in step with the vectors above, so position i means the same note
      // in all of them.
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

constexpr double kFrameMs = 16;

// Typing "meeting plan" one letter at a time, then deleting it again: every step is a keystroke.
std::vector<std::string> keystrokes() {
  const std::string typed = "meeting plan";
  std::vector<std::string> steps;
  for (std::size_t n = 1; n <= typed.size(); ++n) steps.push_back(typed.substr(0, n));
  // Stops at one letter: 12 prefixes going up and 11 coming back make 23 steps, none of them
  // empty.
  for (std::size_t n = typed.size() - 1; n >= 1; --n) steps.push_back(typed.substr(0, n));
  return steps;
}

void BM_QuickOpenKeystrokeThroughPanel(benchmark::State& state) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[16] = "kivo_bench";
  char* argv[2] = {name, nullptr};
  // The platform variable must be set before this, as the constructor reads it. QApplication also
  // keeps references to argc and argv, so they are declared first and outlive it.
  QApplication application(argc, argv);
  const QuickOpen& index = titleIndex();
  auto model = std::make_shared<QuickOpenModel>(index, std::nullopt, "en_US");
  QuickOpenPanel panel;
  panel.setModel(model);
  panel.show();
  // Handles the events that showing the panel posted, so the first keystroke is not charged for
  // them.
  QCoreApplication::processEvents();
  const std::vector<std::string> steps = keystrokes();
  std::vector<double> panelMs;
  std::vector<double> bareMs;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (const std::string& query : steps) {
        panelMs.push_back(bench::millisecondsOf([&] {
          model->setQuery(query);
          // Qt posts layout requests for later. Delivering them here, then forcing the panel's and
          // the list's layout, keeps that work inside the sample of the keystroke that caused it.
          QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
          panel.layout()->activate();
          panel.resultsView()->doItemsLayout();
        }));
        // Same query, limit and locale right after the panel's turn, so both series hold matching
        // samples: 5 rounds of 23 steps give 115 each.
        bareMs.push_back(bench::millisecondsOf([&] {
          auto ranked = index.search(query, 50, "en_US");
          benchmark::DoNotOptimize(ranked);
        }));
      }
      // Clears the text outside the timing, so the next round types its first letter into an empty
      // query.
      model->setQuery("");
    }
  }
  panel.setModel(nullptr);
  const double median = bench::quantile(panelMs, 0.5);
  const double p95 = bench::quantile(panelMs, 0.95);
  const double bareMedian = bench::quantile(bareMs, 0.5);
  state.counters["keystroke_median_ms"] = median;
  state.counters["keystroke_p95_ms"] = p95;
  state.counters["bare_search_median_ms"] = bench::quantile(bareMs, 0.5);
  state.counters["bare_search_p95_ms"] = bench::quantile(bareMs, 0.95);
  state.counters["frame_ratio_median"] = median / kFrameMs;
  state.counters["frame_ratio_p95"] = p95 / kFrameMs;
  state.counters["panel_to_bare_ratio"] = bareMedian > 0 ? median / bareMedian : 0;
}
// One iteration is enough, since the rounds inside collect the samples and the counters are
// computed from those.
BENCHMARK(BM_QuickOpenKeystrokeThroughPanel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
