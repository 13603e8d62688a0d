// An edit's commit on a copy of the generated library before and after the full-text indexes'
// merge in small steps, each beside its limit: the same commit on a twin copy whose indexes run
// without secure-delete, sampled alternately in the same run. The row prints both ratios against
// the goal of 2x, how much cheaper the merge made the commit, and the merge's own steps (their
// count, total time, 95th percentile and longest step: each holds the library's one writer).
// Filter `/10000` or `/100000`; KIVO_BENCH_SAMPLES sets the commits per phase (default 9).

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"
#include "store/note_store.h"
#include "store/search_purge.h"
#include "synced_file.h"

namespace {

using namespace kivo;
using bench::LargeLibrary;
using bench::millisecondsOf;
using bench::quantile;
using bench::sampleCount;

// A private copy of the cached library file in a folder of its own.
class MergeBenchLibrary {
 public:
  explicit MergeBenchLibrary(std::size_t notes) {
    paths_.createDirectories();
    std::filesystem::copy_file(LargeLibrary::cachedFile(notes), paths_.databaseURL());
    store_ = std::make_unique<NoteStore>(AppDatabase(paths_.databaseURL()), nullptr, paths_);
  }
  NoteStore& store() { return *store_; }
  const AppDatabase& db() { return store_->db(); }

 private:
  bench::BenchFolder folder_{"kivo-search-merge-bench"};
  AppPaths paths_{folder_.path() / "Library"};
  std::unique_ptr<NoteStore> store_;
};

struct EditedNote {
  std::string id, text;
};

// The first listed unlocked note, as a session would commit it.
EditedNote firstEditableNote(const AppDatabase& db) {
  return db.read([](Connection& c) {
    auto s = c.prepare(
        "SELECT id, text FROM note WHERE location = 'notes' AND NOT isLocked AND NOT isReadOnly\n"
        "ORDER BY rowid LIMIT 1");
    if (!s.step()) throw std::runtime_error("the library has no note to edit");
    return EditedNote{s.columnText(0), s.columnText(1)};
  });
}

// Commits the note with one more word; the word differs each time, so that the commit deletes
// the previous one's entries from the indexes.
double timedCommit(MergeBenchLibrary& library, const EditedNote& note, int sample) {
  const auto revision = library.db().read([&](Connection& c) {
    return c.selectOne<std::int64_t>("SELECT revision FROM note WHERE id = ?", note.id).value();
  });
  const std::string text = note.text + " edited" + std::to_string(sample);
  return millisecondsOf([&] {
    library.store().commitText(note.id, text, revision, LargeLibrary::now, false);
  });
}

std::size_t segmentCount(const AppDatabase& db) {
  return db.read([](Connection& c) {
    return SearchPurge::segmentPages(c, "note_fts").size() +
           SearchPurge::segmentPages(c, "note_fts_trigram").size();
  });
}

void BM_SearchMerge_editCommit(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  MergeBenchLibrary library(notes);
  MergeBenchLibrary twin(notes);
  twin.store().write([](Connection& c) {
    c.execute("INSERT INTO note_fts (note_fts, rank) VALUES ('secure-delete', 0)");
    c.execute("INSERT INTO note_fts_trigram (note_fts_trigram, rank) VALUES ('secure-delete', 0)");
  });
  const EditedNote note = firstEditableNote(library.db());
  int sample = 0;
  const auto phase = [&](std::vector<double>& path, std::vector<double>& limit) {
    bool pathFirst = true;
    for (int i = 0, n = sampleCount(); i < n; ++i, ++sample) {
      bench::alternately(
          pathFirst, [&] { path.push_back(timedCommit(library, note, sample)); },
          [&] { limit.push_back(timedCommit(twin, note, sample)); });
    }
  };

  std::vector<double> before, after, limitBefore, limitAfter, steps;
  std::size_t segmentsBefore = 0, segmentsAfter = 0;
  double mergeMs = 0;
  for (auto _ : state) {
    segmentsBefore = segmentCount(library.db());
    phase(before, limitBefore);
    // The merge as the application runs it, without its pauses, each step timed.
    if (!SearchPurge::oweMergeWhenFragmented(library.db()))
      state.SkipWithError("the library's indexes are not fragmented");
    mergeMs = millisecondsOf([&] {
      for (bool more = true; more;)
        steps.push_back(millisecondsOf([&] { more = SearchPurge::step(library.db()); }));
    });
    segmentsAfter = segmentCount(library.db());
    phase(after, limitAfter);
  }
  const double limit = quantile(limitBefore, 0.5), limitLater = quantile(limitAfter, 0.5);
  state.counters["before_median_ms"] = quantile(before, 0.5);
  state.counters["before_p95_ms"] = quantile(before, 0.95);
  state.counters["after_median_ms"] = quantile(after, 0.5);
  state.counters["after_p95_ms"] = quantile(after, 0.95);
  state.counters["limit_median_ms"] = limit;
  state.counters["limit_after_median_ms"] = limitLater;
  state.counters["ratio_before"] = quantile(before, 0.5) / limit;
  state.counters["ratio_after"] = quantile(after, 0.5) / limitLater;
  state.counters["ratio_goal"] = 2;
  state.counters["before_over_after"] = quantile(before, 0.5) / quantile(after, 0.5);
  state.counters["segments_before"] = static_cast<double>(segmentsBefore);
  state.counters["segments_after"] = static_cast<double>(segmentsAfter);
  state.counters["merge_s"] = mergeMs / 1000;
  state.counters["merge_steps"] = static_cast<double>(steps.size());
  state.counters["step_p95_ms"] = quantile(steps, 0.95);
  state.counters["step_max_ms"] = quantile(steps, 1.0);
  state.counters["note_kb"] = static_cast<double>(note.text.size()) / 1024;
}
BENCHMARK(BM_SearchMerge_editCommit)
    ->ArgName("notes")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
