// Copy as rich text of 50 notes (render each through the real export page, join, convert with
// pandoc) beside rendering the same 50 notes alone in the same renderer: the ratio is the cost
// of the conversion. Offscreen, in a child process of its own (Qt WebEngine starts once per
// process).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <filesystem>
#include <string>
#include <vector>

#include "copyas/rich_text.h"
#include "offscreen_renderer.h"
#include "paired_samples.h"
#include "rendering/note_renderer.h"
#include "synced_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNotes = 50;

// Notes of a few paragraphs with headings, emphasis, a list and accents.
std::vector<kivo::RenderRequest> notes() {
  std::vector<kivo::RenderRequest> requests;
  for (int n = 0; n < kNotes; ++n) {
    kivo::RenderRequest request;
    request.noteId = "NOTE-" + std::to_string(n);
    request.title = "Note " + std::to_string(n);
    request.mode = kivo::RenderMode::richText;
    std::string text = "# Note " + std::to_string(n) + "\n\n";
    for (int p = 0; p < 6; ++p)
      text += "A paragraph with **bold**, *slanted* and caf\xC3\xA9 words, numbered " +
              std::to_string(p) + ", long enough to wrap on a page.\n\n";
    text += "- one\n- two\n- three\n";
    request.text = text;
    requests.push_back(std::move(request));
  }
  return requests;
}

struct Samples {
  std::vector<double> copy, render;
};

Samples measure(const fs::path& folder, int count) {
  kivo::bench::OffscreenRenderer offscreen("kivo-copy-as-bench", folder, folder / "Library");
  kivo::NoteRenderer& renderer = offscreen.renderer();
  const auto requests = notes();

  Samples samples;
  // The first run loads the page; it is not counted.
  renderer.render(requests.front());
  for (int i = 0; i < count; ++i) {
    samples.render.push_back(kivo::bench::millisecondsOf([&] {
      for (const auto& request : requests) benchmark::DoNotOptimize(renderer.render(request));
    }));
    samples.copy.push_back(kivo::bench::millisecondsOf([&] {
      std::string joined;
      for (const auto& request : requests) {
        if (!joined.empty()) joined += "\n<hr>\n";
        joined += renderer.render(request).html;
      }
      benchmark::DoNotOptimize(kivo::RichText::rtf(joined));
    }));
  }
  return samples;
}

void BM_CopyAsRichText(benchmark::State& state) {
  (void)kivo::bench::pageSchemeRegistered;
  Samples samples;
  for (auto _ : state) {
    kivo::bench::BenchFolder folder("kivo-copy-as-bench");
    const auto measured = kivo::bench::inChildSeries([&]() -> std::vector<std::vector<double>> {
      try {
        Samples m = measure(folder.path(), kivo::bench::sampleCount());
        return {m.copy, m.render};
      } catch (...) {
        return {};
      }
    });
    if (!measured || measured->size() != 2 || (*measured)[0].empty())
      return state.SkipWithError("the renderer did not run");
    samples.copy = (*measured)[0];
    samples.render = (*measured)[1];
  }
  kivo::bench::report(state, samples.copy, samples.render, kNotes);
}
BENCHMARK(BM_CopyAsRichText)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
