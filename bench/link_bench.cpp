#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "db/app_database.h"
#include "foundation/title_key.h"
#include "store/link_rewrite.h"
#include "store/note_rows.h"
#include "store/note_store.h"

using namespace kivo;
using kivo::bench::BenchStore;
using kivo::bench::Corpus;

namespace {

constexpr std::size_t kLibraryNotes = 10'000;
constexpr std::uint64_t kSeed = 11;

// A 10,000-note library plus, per requested count, one target note and that many notes that
// link to it, each with a corpus note's text around the link.
class LinkLibrary {
 public:
  static LinkLibrary& shared() {
    static LinkLibrary library;
    return library;
  }
  NoteStore& store() { return library_.store(); }

  // The id of a target note with `linking` notes pointing at its title "Target N".
  const std::string& target(std::size_t linking) {
    auto found = targets_.find(linking);
    if (found != targets_.end()) return found->second;
    const std::string title = "Target " + std::to_string(linking);
    const auto now = std::chrono::system_clock::now();
    std::string id = library_.store().write([&](Connection& connection) {
      for (std::size_t i = 0; i < linking; ++i) {
        const std::string body = Corpus::generateNote(i, kSeed + 1);
        NoteRows::insertNote(
            connection, std::nullopt,
            "Source " + std::to_string(i) + "\nSee [[" + title + "/Plan]]\n" + body, now);
      }
      return NoteRows::insertNote(connection, std::nullopt, title + "\n# Plan\ntext", now).id;
    });
    return targets_.emplace(linking, std::move(id)).first->second;
  }

 private:
  LinkLibrary() : library_("kivo-link-bench") {
    library_.insertNotes(Corpus::generateNotes(kLibraryNotes, kSeed));
  }

  BenchStore library_;
  std::map<std::size_t, std::string> targets_;
};

// A title rename and the rewrite of every link to it, in a 10,000-note library; with 0 linking
// notes what remains is the rename check and the link index query.
void BM_RewriteWikiLinks(benchmark::State& state) {
  auto& library = LinkLibrary::shared();
  const auto linking = static_cast<std::size_t>(state.range(0));
  const std::string id = library.target(linking);
  const std::string title = "Target " + std::to_string(linking);
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const LinkTargetState before = *library.store().linkTargetState(id);
    const std::string next = (i++ % 2 == 0 ? "Renamed " : "") + title;
    const auto now = std::chrono::system_clock::now();
    library.store().commitText(id, next + "\n# Plan\ntext", *library.store().revision(id), now,
                               false);
    state.ResumeTiming();
    auto result = LinkRewrites::rewriteWikiLinks(library.store(), id, before, {}, {}, now);
    if (result.changedNoteIds.size() != linking) state.SkipWithError("links not rewritten");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(linking));
}
BENCHMARK(BM_RewriteWikiLinks)
    ->ArgName("linking")
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The text rewrite alone, for a corpus note with a rule that hits every one of its links.
void BM_RewrittenText(benchmark::State& state) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; texts.size() < 64; ++i) {
    std::string text = Corpus::generateNote(i, kSeed);
    if (text.find("[[") != std::string::npos) texts.push_back(std::move(text));
  }
  std::vector<WikiLinkRewriteRule> rules;
  for (const std::string& text : texts) {
    const std::size_t open = text.find("[[");
    const std::size_t close = text.find_first_of("/|]", open + 2);
    rules.push_back({TitleKey::make(text.substr(open + 2, close - open - 2)), "A New Title",
                     std::nullopt, false});
  }
  std::size_t bytes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % texts.size();
    benchmark::DoNotOptimize(LinkRewrites::rewrittenText(texts[k], rules[k]));
    bytes += texts[k].size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RewrittenText)->Unit(benchmark::kMicrosecond);

}  // namespace
