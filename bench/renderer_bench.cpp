// The off-screen renderer with the real export page, offscreen, in a child process of its own
// (Qt WebEngine starts once per process):
// - writePDF of a 100-page note (render, print, outline, write) beside printing an empty note
//   to PDF in the same renderer;
// - the thumbnail of a PDF's first page (open, draw at 840, encode, cache) beside poppler
//   drawing that page alone at the same size.
#include <benchmark/benchmark.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/qt_main_executor.h"
#include "editorhost/editor_web_view.h"
#include "foundation/app_identity.h"
#include "foundation/clock.h"
#include "offscreen_renderer.h"
#include "paired_samples.h"
#include "rendering/note_renderer.h"
#include "synced_file.h"
#include "thumbnails/thumbnails.h"

namespace {

namespace fs = std::filesystem;

// About a hundred Letter pages: headings every few paragraphs, as long notes have them.
std::string hundredPages() {
  // 425 sections of three paragraphs make 1,275 paragraphs. Sections 1, 11, 21 up to 421 get a
  // top-level heading, the others a second-level one. Section 42 numbers its paragraphs 420 to
  // 422, so no two paragraphs are alike.
  std::string text;
  for (int section = 1; section <= 425; ++section) {
    text += (section % 10 == 1 ? "# Part " : "## Section ") + std::to_string(section) + "\n\n";
    for (int paragraph = 0; paragraph < 3; ++paragraph) {
      text +=
          "A paragraph of the long note with enough words to fill a few lines of the page, "
          "numbered " +
          std::to_string(section * 10 + paragraph) + ", and a little more text after it.\n\n";
    }
  }
  return text;
}

// The four series are in milliseconds, one entry per sample; pages is the count from the last long
// export.
struct Samples {
  std::vector<double> longPDF, emptyPDF, thumbnail, bareDraw;
  double pages = 0;
};

// Runs the PDF exports first, because the thumbnail half reads the long.pdf they leave behind.
// With a count of zero that file would not exist and the copy would throw.
Samples measure(const fs::path& folder, int count) {
  kivo::bench::OffscreenRenderer offscreen("kivo-renderer-bench", folder, folder / "Library");
  kivo::NoteRenderer& renderer = offscreen.renderer();

  kivo::RenderRequest longNote;
  longNote.noteId = "NOTE-1";
  longNote.title = "Long";
  longNote.text = hundredPages();
  // Copied from the long note, so the two requests differ in their text alone.
  kivo::RenderRequest emptyNote = longNote;
  emptyNote.text = "";

  Samples samples;
  const auto yes = [] { return true; };
  // The first run loads the page; it is not counted.
  renderer.writePDFCountingPages(emptyNote, folder / "warm.pdf", yes);
  // Empty and long exports take turns, so a slow spell of the machine falls on both series.
  for (int i = 0; i < count; ++i) {
    samples.emptyPDF.push_back(kivo::bench::millisecondsOf(
        [&] { renderer.writePDFCountingPages(emptyNote, folder / "empty.pdf", yes); }));
    samples.longPDF.push_back(kivo::bench::millisecondsOf([&] {
      samples.pages =
          static_cast<double>(renderer.writePDFCountingPages(longNote, folder / "long.pdf", yes));
    }));
  }

  // The long note's PDF is the thumbnail's source; its first page is Letter.
  fs::create_directories(folder / "Library" / "Attachments" / "NOTE-1");
  const fs::path source = folder / "Library" / "Attachments" / "NOTE-1" / "Long.pdf";
  fs::copy_file(folder / "long.pdf", source, fs::copy_options::overwrite_existing);
  const kivo::Thumbnails thumbnails(folder / "Library" / "Thumbnails");
  for (int i = 0; i < count; ++i) {
    std::error_code ec;
    // Emptying the cache outside the timed part makes each sample draw the page again instead of
    // finding the last one's result. With the error code passed, a failed removal does not throw.
    fs::remove_all(thumbnails.root(), ec);
    samples.thumbnail.push_back(kivo::bench::millisecondsOf(
        [&] { benchmark::DoNotOptimize(thumbnails.thumbnail(source, "NOTE-1", false)); }));
    // Opening the document is timed here too, since the thumbnail has to open it as well.
    samples.bareDraw.push_back(kivo::bench::millisecondsOf([&] {
      std::unique_ptr<poppler::document> document(
          poppler::document::load_from_file(source.string()));
      std::unique_ptr<poppler::page> page(document->create_page(0));
      const poppler::rectf box = page->page_rect(poppler::crop_box);
      // The page box is in points, 72 to the inch, so the scale brings the longer side to 840
      // pixels. A Letter page of 612 by 792 gives about 1.06, hence about 76 dpi and an image
      // about 649 by 840.
      const double scale = 840 / std::max(box.width(), box.height());
      poppler::page_renderer paint;
      paint.set_render_hint(poppler::page_renderer::antialiasing);
      paint.set_render_hint(poppler::page_renderer::text_antialiasing);
      benchmark::DoNotOptimize(paint.render_page(page.get(), 72 * scale, 72 * scale));
    }));
  }
  return samples;
}

// Measures in a child process and turns the series that come back into counters. Any failure there
// ends the benchmark with an error instead of counters.
void BM_Renderer(benchmark::State& state) {
  (void)kivo::bench::pageSchemeRegistered;
  Samples samples;
  for (auto _ : state) {
    kivo::bench::BenchFolder folder("kivo-renderer-bench");
    // Only lists of numbers come back from the child, so the page count travels as a series of
    // one, ahead of the four timings.
    const auto measured = kivo::bench::inChildSeries([&]() -> std::vector<std::vector<double>> {
      try {
        Samples m = measure(folder.path(), kivo::bench::sampleCount());
        return {{m.pages}, m.longPDF, m.emptyPDF, m.thumbnail, m.bareDraw};
      } catch (...) {
        // An exception becomes an empty result, which the size check below reports as a failed
        // run.
        return {};
      }
    });
    // The order of the tests matters: the result must exist and hold five series before the first
    // is looked at, and that one needs an entry for front() below.
    if (!measured || measured->size() != 5 || (*measured)[0].empty())
      return state.SkipWithError("the renderer did not run");
    // The order follows the fields of the struct, with the page count last, whereas the child
    // sends it first.
    samples = {(*measured)[1], (*measured)[2], (*measured)[3], (*measured)[4],
               (*measured)[0].front()};
    if (samples.longPDF.empty() || samples.thumbnail.empty())
      return state.SkipWithError("the renderer did not run");
  }
  using kivo::bench::quantile;
  state.counters["pdf_pages"] = samples.pages;
  state.counters["pdf_100_pages_median_ms"] = quantile(samples.longPDF, 0.5);
  state.counters["pdf_empty_median_ms"] = quantile(samples.emptyPDF, 0.5);
  // A ratio of two medians, not the median of per-sample ratios; the p95 ratios are formed the
  // same way.
  state.counters["pdf_ratio_median"] =
      quantile(samples.longPDF, 0.5) / quantile(samples.emptyPDF, 0.5);
  state.counters["pdf_ratio_p95"] =
      quantile(samples.longPDF, 0.95) / quantile(samples.emptyPDF, 0.95);
  state.counters["thumbnail_median_ms"] = quantile(samples.thumbnail, 0.5);
  state.counters["bare_draw_median_ms"] = quantile(samples.bareDraw, 0.5);
  state.counters["thumbnail_ratio_median"] =
      quantile(samples.thumbnail, 0.5) / quantile(samples.bareDraw, 0.5);
  state.counters["thumbnail_ratio_p95"] =
      quantile(samples.thumbnail, 0.95) / quantile(samples.bareDraw, 0.95);
}
// One iteration already takes the whole series of samples, and a further one would replace its
// results.
BENCHMARK(BM_Renderer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
