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
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "store/note_rows.h"
#include "store/note_store.h"

using namespace kivo;
using kivo::bench::BenchStore;
using kivo::bench::Corpus;

namespace {

constexpr std::size_t kLibraryNotes = 10'000;
constexpr std::uint64_t kSeed = 7;

// A 10,000-note library in a private folder, made once per run and shared by the benchmarks.
class Library {
 public:
  static Library& shared() {
    static Library library(kLibraryNotes);
    return library;
  }
  // An empty library, to tell the cost of one transaction from the cost of the library's size.
  static Library& empty() {
    static Library library(0);
    return library;
  }
  NoteStore& store() { return library_.store(); }
  const std::vector<std::string>& ids() const { return ids_; }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  explicit Library(std::size_t count)
      : library_("kivo-store-bench", true),
        texts_(Corpus::generateNotes(count, kSeed)),
        ids_(library_.insertNotes(texts_)) {}

  BenchStore library_;
  std::vector<std::string> texts_;
  std::vector<std::string> ids_;
};

// One new note per iteration, each its own transaction and notification.
void BM_CreateNote(benchmark::State& state) {
  auto& library = Library::shared();
  const auto& texts = library.texts();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        library.store().createNote(texts[i++ % texts.size()], std::chrono::system_clock::now()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateNote)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A session's commit: the note's text with one word typed, at its current revision.
void BM_CommitText(benchmark::State& state) {
  auto& library = Library::shared();
  const auto& ids = library.ids();
  const auto& texts = library.texts();
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t k = (i++ * 7919) % ids.size();
    auto revision = library.store().revision(ids[k]).value();
    std::string text = texts[k] + "\nword " + std::to_string(i);
    state.ResumeTiming();
    benchmark::DoNotOptimize(library.store().commitText(ids[k], text, revision,
                                                        std::chrono::system_clock::now(), false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitText)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same commit for a two-line note in the same library: what remains when the text to
// re-index is small.
void BM_CommitShortText(benchmark::State& state) {
  auto& library = state.range(0) == 0 ? Library::empty() : Library::shared();
  Note note = library.store().createNote("Groceries\nmilk", std::chrono::system_clock::now());
  std::int64_t revision = note.revision;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = "Groceries\nmilk " + std::to_string(i++);
    revision = library.store()
                   .commitText(note.id, text, revision, std::chrono::system_clock::now(), false)
                   .revision;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitShortText)
    ->ArgName("notes")
    ->Arg(0)
    ->Arg(kLibraryNotes)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
