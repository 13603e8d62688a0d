// The cost of the render request's strict reading: decoding a request that carries 1 MB of note
// text and 500 wiki links, beside a bare JSON parse of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "editor/render_request.h"
#include "editor/theme.h"

namespace {

// Built once, on the first call. Both benchmarks call this before their loops, so neither times
// the building, and both read the same bytes.
const std::string& renderRequestBytes() {
  static const std::string bytes = [] {
    kivo::RenderRequest request;
    request.noteId = "note-1";
    request.title = "A long chapter";
    // The size counts UTF-8 bytes, so the accented letters weigh two each. The lines run well past
    // 500, so each of the 500 link names occurs in the text, many of them repeatedly.
    for (int line = 0; request.text.size() < 1'000'000; ++line) {
      request.text += "Line " + std::to_string(line) +
                      " of the chapter, with ünïcödé, a [[Wiki Link " + std::to_string(line % 500) +
                      "]] and #tag.\n";
    }
    for (auto token : kivo::ThemeSchema::editorTokens) {
      request.theme["--mv-" + std::string(token)] = "#0a84ff40";
    }
    request.typography.fontSize = 18;
    request.typography.fontText = "Inter";
    for (int i = 0; i < 20; ++i) {
      const auto name = "image-" + std::to_string(i) + ".png";
      request.attachmentSources[name] = "kivo-attachment://note-1/" + name;
    }
    // The sizes are optional and must be engaged before the loop below dereferences them; their
    // keys repeat those of the sources.
    request.attachmentSizes.emplace();
    for (const auto& [name, source] : request.attachmentSources) {
      (*request.attachmentSizes)[name] = 250'000;
    }
    for (int i = 0; i < 500; ++i) {
      // Entries 9, 19 and so on up to 499 stay default-constructed, which gives 50 without a
      // target beside 450 with one.
      if (i % 10 == 9) {
        request.wikiLinks.emplace_back();
      } else {
        request.wikiLinks.push_back(kivo::RenderWikiLink{"#note-" + std::to_string(i)});
      }
    }
    return kivo::toJson(request).dump();
  }();
  return bytes;
}

void BM_RenderRequest_StrictDecode1MB(benchmark::State& state) {
  const auto& bytes = renderRequestBytes();
  for (auto _ : state) benchmark::DoNotOptimize(kivo::RenderRequest::decode(bytes));
  // Total bytes over all iterations, from which the library derives the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RenderRequest_StrictDecode1MB)->Unit(benchmark::kMillisecond);

void BM_RenderRequest_ParseOnly1MB(benchmark::State& state) {
  const auto& bytes = renderRequestBytes();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RenderRequest_ParseOnly1MB)->Unit(benchmark::kMillisecond);

}  // namespace
