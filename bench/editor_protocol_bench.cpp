// The cost of the editor message decoder's checks: decoding a "changes" message that inserts
// 1 MB of text, beside a bare JSON parse of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "editor/editor_to_host_message.h"

namespace {

const std::string& changesMessage() {
  static const std::string text = [] {
    nlohmann::json inserted = nlohmann::json::array({0});
    std::size_t bytes = 0;
    for (int line = 0; bytes < 1'000'000; ++line) {
      std::string piece = "Line " + std::to_string(line) +
                          " of the pasted chapter, with ünïcödé and a [[Wiki Link]] #tag.";
      bytes += piece.size() + 1;
      inserted.push_back(std::move(piece));
    }
    nlohmann::json message = {{"type", "changes"}, {"noteId", "note-1"},
                              {"txId", "tx-1"},    {"baseRevision", 41},
                              {"revision", 42},    {"changeSet", {inserted}}};
    return message.dump();
  }();
  return text;
}

void BM_EditorMessage_DecodeChanges1MB(benchmark::State& state) {
  const auto& bytes = changesMessage();
  for (auto _ : state) benchmark::DoNotOptimize(kivo::EditorToHostMessage::decode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EditorMessage_DecodeChanges1MB)->Unit(benchmark::kMillisecond);

void BM_EditorMessage_ParseOnly1MB(benchmark::State& state) {
  const auto& bytes = changesMessage();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EditorMessage_ParseOnly1MB)->Unit(benchmark::kMillisecond);

}  // namespace
