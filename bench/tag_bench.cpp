#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/canonical_key.h"
#include "large_library.h"
#include "paired_samples.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "store/search_purge.h"
#include "store/tag_rewrite.h"
#include "store/tag_text.h"

using namespace kivo;
using kivo::bench::BenchStore;
using kivo::bench::Corpus;

namespace {

constexpr std::size_t kTagLibraryNotes = 1'000;
constexpr std::uint64_t kTagSeed = 11;

// A 1,000-note library of corpus notes, many of which carry "work" or one of its subtags.
class TagLibrary {
 public:
  static TagLibrary& shared() {
    static TagLibrary library;
    return library;
  }
  NoteStore& store() { return library_.store(); }

 private:
  TagLibrary() : library_("kivo-tag-bench") {
    library_.insertNotes(Corpus::generateNotes(kTagLibraryNotes, kTagSeed));
  }

  BenchStore library_;
};

// A rename there and back per iteration: every carrying note rewritten and re-indexed twice.
void BM_RenameTagAcrossLibrary(benchmark::State& state) {
  auto& store = TagLibrary::shared().store();
  std::int64_t notes = 0;
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    notes += static_cast<std::int64_t>(
        TagRewrites::renameTag(store, "work", "job", now, false).changedNoteIds.size());
    notes += static_cast<std::int64_t>(
        TagRewrites::renameTag(store, "job", "work", now, false).changedNoteIds.size());
  }
  state.SetItemsProcessed(notes);
  state.counters["notesPerRename"] =
      static_cast<double>(notes) / static_cast<double>(2 * state.iterations());
}
BENCHMARK(BM_RenameTagAcrossLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The purge a rename of 300 notes leaves owed on a copy of the 100,000-note library: the whole
// purge in its steps, each step's write transaction (what an edit may wait for at idle), and a
// one-note edit beside it as the yardstick. The rename itself is measured against its limit in
// read_side_bench.cpp.
void BM_SearchPurgeAfterRenameAt100k(benchmark::State& state) {
  namespace fs = std::filesystem;
  bench::BenchFolder folder("kivo-purge-bench");
  AppPaths paths(folder.path() / "Library");
  paths.createDirectories();
  fs::copy_file(bench::LargeLibrary::cachedFile(), paths.databaseURL());
  NoteStore store(AppDatabase(paths.databaseURL()), nullptr, paths);
  const std::string tag = "bench-purge";
  std::string editId, editText;
  std::int64_t editRevision = 0;
  store.write([&](Connection& c) {
    std::vector<std::tuple<std::string, std::string, std::int64_t>> notes;
    auto rows = c.prepare(
        "SELECT id, text, revision FROM note\n"
        "WHERE location = 'notes' AND NOT isLocked AND NOT isReadOnly ORDER BY id LIMIT 301");
    while (rows.step())
      notes.emplace_back(rows.columnText(0), rows.columnText(1), rows.columnInt64(2));
    std::tie(editId, editText, editRevision) = notes.back();
    notes.pop_back();
    for (const auto& [id, text, revision] : notes)
      NoteRows::writeText(c, id, text + "\n#" + tag, revision, bench::LargeLibrary::now, true);
  });
  std::vector<double> purgeTimes, stepTimes, editTimes;
  std::size_t steps = 0;
  for (auto _ : state) {
    for (int i = 0, n = std::max(bench::sampleCount() / 3, 1); i < n; ++i) {
      const auto now = std::chrono::system_clock::now();
      const std::string from = i % 2 == 0 ? tag : tag + "-renamed";
      const std::string to = i % 2 == 0 ? tag + "-renamed" : tag;
      TagRewrites::renameTag(store, from, to, now, false);
      double total = 0;
      bool more = true;
      while (more) {
        const double step = bench::millisecondsOf([&] { more = SearchPurge::step(store.db()); });
        stepTimes.push_back(step);
        total += step;
        ++steps;
        // A one-note edit between steps, as a user typing at idle would write.
        editTimes.push_back(bench::millisecondsOf([&] {
          editText += " x";
          store.write([&](Connection& c) {
            editRevision =
                NoteRows::writeText(c, editId, editText, editRevision, now, true).revision;
          });
        }));
      }
      purgeTimes.push_back(total);
    }
  }
  state.counters["purge_median_ms"] = bench::quantile(purgeTimes, 0.5);
  state.counters["steps_per_purge"] =
      static_cast<double>(steps) / static_cast<double>(purgeTimes.size());
  bench::report(state, stepTimes, editTimes, steps);
}
BENCHMARK(BM_SearchPurgeAfterRenameAt100k)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The pure text rewrites over corpus notes, without the database.
void BM_TextRenamingTags(benchmark::State& state) {
  const auto texts = Corpus::generateNotes(500, kTagSeed);
  const TagMove move = TagMove::of("work", "job");
  const TagMapping mapping = [&](const std::string& path) { return move.movedPath(path); };
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      benchmark::DoNotOptimize(textRenamingTags(text, mapping));
      bytes += text.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TextRenamingTags)->Unit(benchmark::kMillisecond);

void BM_TextRemovingTags(benchmark::State& state) {
  const auto texts = Corpus::generateNotes(500, kTagSeed);
  const std::string key = CanonicalKey::make("work");
  const TagPredicate select = [&](const std::string& path) {
    return isInTagSubtree(CanonicalKey::make(path), key);
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      benchmark::DoNotOptimize(textRemovingTags(text, select));
      bytes += text.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TextRemovingTags)->Unit(benchmark::kMillisecond);

}  // namespace
