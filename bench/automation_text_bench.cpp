// Occurrence search and the section tree over the corpus's largest notes, each timed beside
// memmem over the same bytes in one run (ratio = ours / memmem), and an edit of one very large
// note beside std::string::find.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>

#include "automation/text/edit_engine.h"
#include "automation/text/note_sections.h"
#include "automation/text/text_occurrences.h"
#include "corpus.h"
#include "paired_samples.h"

using namespace kivo;

namespace {

constexpr std::size_t kLargest = 20;

const std::vector<std::string>& largestNotes() {
  static const std::vector<std::string> notes = [] {
    std::vector<std::string> all = bench::Corpus::sampleNotes();
    std::sort(all.begin(), all.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    all.resize(std::min(all.size(), kLargest));
    return all;
  }();
  return notes;
}

// Every occurrence of the needle by memmem, non-overlapping like ours.
std::size_t memmemCount(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (const void* found =
             memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size())) {
    ++count;
    at = static_cast<const char*>(found) + needle.size();
  }
  return count;
}

std::size_t memmemAll(std::string_view needle) {
  std::size_t total = 0;
  for (const std::string& text : largestNotes()) total += memmemCount(text, needle);
  return total;
}

void BM_FindTextOccurrencesBesideMemmem(benchmark::State& state) {
  const std::string_view needle = state.range(0) == 0 ? "the" : "- [ ]";
  const bool ignoreCase = state.range(1) != 0;
  std::vector<double> ours, reference;
  std::size_t found = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(bench::millisecondsOf([&] {
        found = 0;
        for (const std::string& text : largestNotes())
          found += findTextOccurrences(needle, text, std::nullopt, ignoreCase).size();
      }));
      reference.push_back(
          bench::millisecondsOf([&] { benchmark::DoNotOptimize(memmemAll(needle)); }));
    }
  }
  bench::report(state, ours, reference, found);
}
BENCHMARK(BM_FindTextOccurrencesBesideMemmem)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_NoteSectionsParseBesideMemmem(benchmark::State& state) {
  std::vector<double> ours, reference;
  std::size_t sections = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(bench::millisecondsOf([&] {
        sections = 0;
        for (const std::string& text : largestNotes())
          sections += NoteSections::parse(text).sections.size();
      }));
      // memmem finding every line that starts with "#": the least any section scan must do.
      reference.push_back(
          bench::millisecondsOf([&] { benchmark::DoNotOptimize(memmemAll("\n#")); }));
    }
  }
  bench::report(state, ours, reference, sections);
}
BENCHMARK(BM_NoteSectionsParseBesideMemmem)->Iterations(1)->Unit(benchmark::kMillisecond);

// One exact-text edit in a 10 MB note (prose, one line in five with accented words, the needle
// once near the end) beside a bare std::string::find of the same needle.
void BM_EditFindInATenMegabyteNoteBesideStringFind(benchmark::State& state) {
  static const std::string text = [] {
    const char* const lines[] = {
        "The quick brown fox jumps over the lazy dog, twice a day.\n",
        "- [ ] call the office about the 3 pm meeting #work\n",
        "## Notes from the weekly review\n",
        "A caf\xC3\xA9 on the corner serves na\xC3\xAFve latte art, or so they say.\n",
        "Plain text keeps going here, with numbers 12345 and [a link](https://example.com).\n",
    };
    std::string built = "# Large\n";
    for (std::size_t i = 0; built.size() < 10'000'000; ++i) built += lines[i % 5];
    built += "a zz b\n";
    return built;
  }();
  const bool ignoreCase = state.range(0) != 0;
  const std::vector<EditSpec> edits{{"zz", EditAction::delete_(), false, ignoreCase, false}};
  std::vector<double> ours, reference;
  std::size_t length = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(
          bench::millisecondsOf([&] { length = EditEngine::apply(edits, text).text.size(); }));
      reference.push_back(
          bench::millisecondsOf([&] { benchmark::DoNotOptimize(text.find("zz")); }));
    }
  }
  bench::report(state, ours, reference, length);
}
BENCHMARK(BM_EditFindInATenMegabyteNoteBesideStringFind)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
