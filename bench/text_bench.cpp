/*
 * Times text work on note samples from the corpus: applying change sets, decoding them, building
 * title keys and folding text for search. Each benchmark prepares its inputs before the state
 * loop, so only the operation itself is timed, and passes the results to DoNotOptimize so that the
 * calls are not dropped. Edits are positioned in UTF-16 units while note sizes are in UTF-8 bytes,
 * and the helpers convert between the two.
 */
#include <benchmark/benchmark.h>

#include <algorithm>

#include "corpus.h"
#include "foundation/change_set.h"
#include "foundation/search_fold.h"
#include "foundation/text_offsets.h"
#include "foundation/title_key.h"

using namespace kivo;
using kivo::bench::Corpus;

namespace {

const std::vector<std::string>& notes() { return Corpus::sampleNotes(); }

// The offset of the end of the text is its whole length in UTF-16 units.
std::int64_t utf16Length(const std::string& text) {
  return TextOffsets::utf16Offset(static_cast<std::int64_t>(text.size()), text);
}

// UTF-16 offset of the scalar boundary at or before byte `byte`.
std::int64_t offsetNear(const std::string& text, std::size_t byte) {
  while (byte > 0 && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80) --byte;
  // In "aé" (bytes 61 C3 A9), byte 2 is a continuation byte, so the loop steps back to 1 and the
  // result is offset 1.
  return TextOffsets::utf16Offset(static_cast<std::int64_t>(byte), text);
}

// One typing batch as the editor reports it: a word typed at `fraction` of the note.
ChangeSet typingAt(const std::string& text, double fraction) {
  const std::int64_t length = utf16Length(text);
  const std::int64_t at = offsetNear(text, static_cast<std::size_t>(text.size() * fraction));
  // The two retains add up to the note's full length, so the sections cover the text exactly. The
  // inserted word replaces nothing. The decode benchmark relies on the Replace being section 1.
  return ChangeSet{
      {ChangeSet::Retain{at}, ChangeSet::Replace{0, "word "}, ChangeSet::Retain{length - at}}};
}

std::size_t totalBytes(const std::vector<std::string>& texts) {
  std::size_t sum = 0;
  for (const auto& t : texts) sum += t.size();
  return sum;
}

}  // namespace

static void BM_ChangeSetApplyCorpus(benchmark::State& state) {
  const auto& texts = notes();
  std::vector<ChangeSet> edits;
  for (const auto& text : texts) edits.push_back(typingAt(text, 0.5));
  for (auto _ : state) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      benchmark::DoNotOptimize(edits[i].apply(texts[i]));
    }
  }
  // Bytes count the text read, not the slightly longer result of each edit.
  state.SetItemsProcessed(state.iterations() * texts.size());
  state.SetBytesProcessed(state.iterations() * totalBytes(texts));
}
BENCHMARK(BM_ChangeSetApplyCorpus);

// The largest note with an edit near its end: the whole text is walked and copied.
static void BM_ChangeSetApplyLargestNote(benchmark::State& state) {
  const auto& texts = notes();
  // Dereferencing the result needs at least one sample note.
  const std::string& text = *std::max_element(
      texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  const ChangeSet edit = typingAt(text, 0.95);
  for (auto _ : state) benchmark::DoNotOptimize(edit.apply(text));
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ChangeSetApplyLargestNote);

// Journal replay reads one encoded change set per line.
static void BM_ChangeSetDecode(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const auto& text : notes()) {
    ChangeSet edit = typingAt(text, 0.3);
    // Only the inserted text changes, so the retains still fit the note. The new text holds two
    // line breaks, which the encoded form has to carry.
    std::get<ChangeSet::Replace>(edit.sections[1]).insert = "- [ ] call back\nabout the plan\n";
    lines.push_back(edit.encode());
  }
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(ChangeSet::decode(line));
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
}
BENCHMARK(BM_ChangeSetDecode);

static void BM_TitleKey(benchmark::State& state) {
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < Corpus::kSampleNotes; ++i) {
    titles.push_back(Corpus::titleOf(i, Corpus::kSampleSeed));
  }
  for (auto _ : state) {
    for (const auto& title : titles) benchmark::DoNotOptimize(TitleKey::make(title));
  }
  state.SetItemsProcessed(state.iterations() * titles.size());
}
BENCHMARK(BM_TitleKey);

// The indexer folds every note's whole text for full-text search.
static void BM_SearchFoldCorpus(benchmark::State& state) {
  const auto& texts = notes();
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(searchFold(text));
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
  state.SetBytesProcessed(state.iterations() * totalBytes(texts));
}
BENCHMARK(BM_SearchFoldCorpus);
