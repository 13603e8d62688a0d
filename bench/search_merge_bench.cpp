// An edit's commit on a copy of the generated library before and after the full-text indexes'
// merge in small steps, each beside its limit: the same commit on a twin copy whose indexes run
// without secure-delete, sampled alternately in the same run. The row prints both ratios against
// the goal of 2x, how much cheaper the merge made the commit, and the merge's own steps (their
// count, total time, 95th percentile and longest step: each holds the library's one writer),
// the window's commits that landed in a step (95th percentile and longest) against the same
// commit with no merge running (goal 2x), and how long the step went on holding the writer after
// such a commit asked for it.
// Filter `/10000` or `/100000`; KIVO_BENCH_SAMPLES sets the commits per phase (default 9).

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

  std::vector<double> before, after, limitBefore, limitAfter, steps, windowCommits, heldOn;
  std::size_t segmentsBefore = 0, segmentsAfter = 0, gaveWay = 0;
  double mergeMs = 0;
  for (auto _ : state) {
    segmentsBefore = segmentCount(library.db());
    phase(before, limitBefore);
    // The merge as the application runs it, its steps 20 ms apart and each timed. Whenever a
    // step has held the writer for 50 ms, the window commits the note, once a step, timed from
    // asking for the writer as a person's edit waits for it: what an edit meets that lands in a
    // long step. A step that gave way is tried again, and no commit comes then, as the
    // application's merge waits for a pause.
    if (!SearchPurge::oweMergeWhenFragmented(library.db()))
      state.SkipWithError("the library's indexes are not fragmented");
    using Clock = std::chrono::steady_clock;
    constexpr Clock::rep kNoStep = -1;
    std::atomic<Clock::rep> stepBegan = kNoStep;
    // When the window last asked to commit: the step it landed in holds the writer from then on
    // until it gives way or ends.
    std::atomic<Clock::rep> asked = kNoStep;
    std::atomic<bool> merging = true;
    std::thread window([&] {
      Clock::rep committedIn = kNoStep;
      for (int i = 0; merging; ++i) {
        const Clock::rep began = stepBegan;
        if (began != kNoStep && began != committedIn &&
            Clock::now() - Clock::time_point(Clock::duration(began)) >=
                std::chrono::milliseconds(50)) {
          committedIn = began;
          asked = Clock::now().time_since_epoch().count();
          windowCommits.push_back(timedCommit(library, note, 100'000 + i));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
    const std::atomic<bool> stop = false;
    mergeMs = millisecondsOf([&] {
      for (bool retry = false;;) {
        const Clock::rep began = Clock::now().time_since_epoch().count();
        if (!retry) stepBegan = began;
        auto result = SearchPurge::StepResult::more;
        const double ms = millisecondsOf(
            [&] { result = SearchPurge::step(library.db(), SearchPurge::kStepPages, stop); });
        stepBegan = kNoStep;
        if (const Clock::rep at = asked.exchange(kNoStep); at != kNoStep && at >= began)
          heldOn.push_back(std::chrono::duration<double, std::milli>(
                               Clock::now() - Clock::time_point(Clock::duration(at)))
                               .count());
        retry = result == SearchPurge::StepResult::gaveWay;
        if (retry) {
          ++gaveWay;
        } else {
          steps.push_back(ms);
          if (result == SearchPurge::StepResult::done) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    merging = false;
    window.join();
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
  state.counters["note_kb"] = static_cast<double>(note.text.size()) / 1024;
  state.counters["merge_s"] = mergeMs / 1000;
  state.counters["merge_steps"] = static_cast<double>(steps.size());
  state.counters["step_p95_ms"] = quantile(steps, 0.95);
  state.counters["step_max_ms"] = quantile(steps, 1.0);
  // The window's commits that landed in a step against the same commit with no merge running.
  std::vector<double> alone = before;
  alone.insert(alone.end(), after.begin(), after.end());
  state.counters["steps_gave_way"] = static_cast<double>(gaveWay);
  state.counters["window_commits"] = static_cast<double>(windowCommits.size());
  if (windowCommits.empty()) return;
  state.counters["window_p95_ms"] = quantile(windowCommits, 0.95);
  state.counters["window_max_ms"] = quantile(windowCommits, 1.0);
  state.counters["window_limit_p95_ms"] = quantile(alone, 0.95);
  state.counters["window_limit_max_ms"] = quantile(alone, 1.0);
  state.counters["window_ratio_p95"] = quantile(windowCommits, 0.95) / quantile(alone, 0.95);
  state.counters["window_ratio_max"] = quantile(windowCommits, 1.0) / quantile(alone, 1.0);
  state.counters["window_ratio_goal"] = 2;
  // How long the step a commit landed in went on holding the writer after the commit asked.
  if (heldOn.empty()) return;
  state.counters["held_on_p95_ms"] = quantile(heldOn, 0.95);
  state.counters["held_on_max_ms"] = quantile(heldOn, 1.0);
}
BENCHMARK(BM_SearchMerge_editCommit)
    ->ArgName("notes")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
