// Parse throughput of the note parser over the generated corpus, beside cmark-gfm parsing the
// same texts (with its table, strikethrough, autolink and task-list extensions, which cover
// about what the note parser reads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corpus.h"
#include "parser/note_parser.h"

#ifdef KIVO_HAVE_CMARK_GFM
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#endif

using namespace kivo;
using kivo::bench::Corpus;

namespace {

const std::vector<std::string>& notes() { return Corpus::sampleNotes(); }

std::int64_t corpusBytes() {
  std::int64_t bytes = 0;
  for (const std::string& note : notes()) bytes += static_cast<std::int64_t>(note.size());
  return bytes;
}

void BM_NoteParserMetadata(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& note : notes()) benchmark::DoNotOptimize(NoteParser::metadata(note));
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}
BENCHMARK(BM_NoteParserMetadata)->Unit(benchmark::kMillisecond);

// What the indexer needs beyond metadata: the search text as well.
void BM_NoteParserSearchText(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& note : notes()) benchmark::DoNotOptimize(NoteParser::searchText(note));
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}
BENCHMARK(BM_NoteParserSearchText)->Unit(benchmark::kMillisecond);

// One 400 KB line: 200 KB of image openers that never close, then links; every link's closer
// used to walk the whole stack of openers. Compare its MB/s with an ordinary note's.
const std::string& unclosedOpenersNote() {
  static const std::string note = [] {
    std::string text;
    while (text.size() < 200 * 1024) text += "![";
    while (text.size() < 400 * 1024) text += "[a](b)";
    return text + "\n";
  }();
  return note;
}

// The corpus note of median length.
const std::string& ordinaryNote() {
  static const std::string note = [] {
    std::vector<std::string> sorted = notes();
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    return sorted[sorted.size() / 2];
  }();
  return note;
}

void BM_NoteParserOrdinaryNote(benchmark::State& state) {
  const std::string& note = ordinaryNote();
  for (auto _ : state) benchmark::DoNotOptimize(NoteParser::metadata(note));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(note.size()));
}
BENCHMARK(BM_NoteParserOrdinaryNote)->Unit(benchmark::kMicrosecond);

void BM_NoteParserUnclosedOpenersLine(benchmark::State& state) {
  const std::string& note = unclosedOpenersNote();
  for (auto _ : state) benchmark::DoNotOptimize(NoteParser::metadata(note));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(note.size()));
}
BENCHMARK(BM_NoteParserUnclosedOpenersLine)->Unit(benchmark::kMillisecond);

#ifdef KIVO_HAVE_CMARK_GFM
void BM_CmarkGfmParse(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  const char* extensionNames[] = {"table", "strikethrough", "autolink", "tasklist"};
  for (auto _ : state) {
    for (const std::string& note : notes()) {
      cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
      for (const char* name : extensionNames)
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
          cmark_parser_attach_syntax_extension(parser, extension);
      cmark_parser_feed(parser, note.data(), note.size());
      cmark_node* document = cmark_parser_finish(parser);
      benchmark::DoNotOptimize(document);
      cmark_node_free(document);
      cmark_parser_free(parser);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}
BENCHMARK(BM_CmarkGfmParse)->Unit(benchmark::kMillisecond);

void BM_CmarkGfmParseCore(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& note : notes()) {
      cmark_node* document = cmark_parse_document(note.data(), note.size(), CMARK_OPT_DEFAULT);
      benchmark::DoNotOptimize(document);
      cmark_node_free(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}
BENCHMARK(BM_CmarkGfmParseCore)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
