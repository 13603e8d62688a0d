#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/canonical_key.h"
#include "store/note_rows.h"
#include "store/note_store.h"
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
