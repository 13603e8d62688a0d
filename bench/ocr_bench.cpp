// Text recognition of one rendered A4 page: the whole extraction (kind, file facts, decoding,
// recognition, digest, clipping) against a bare Tesseract recognition of the same pixels,
// decoded beforehand. The ratio is what our path adds to the recogniser's own work.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <string>
#include <vector>

#include "ocr/attachment_text_extractor.h"
#include "paired_samples.h"
#include "test_support/ocr_fixture.h"
#include "test_support/temp_dir.h"

namespace {

void BM_ExtractRenderedA4Page(benchmark::State& state) {
  kivo::test::TempDir dir;
  const auto pdf = dir.path() / "page.pdf";
  const auto png = dir.path() / "page.png";
  std::vector<std::string> lines;
  for (int i = 1; i <= 24; ++i)
    lines.push_back("Quittung " + std::to_string(i) + " Kaffee und Kuchen, Betrag 4,50 EUR");
  kivo::test::writeBytes(pdf, kivo::test::onePagePDF(lines, 595, 842, 14));
  // An A4 page at twice its point size, as a rendered page is recognised.
  kivo::test::renderPage(pdf, png, 144);

  kivo::AttachmentTextExtractor extractor;
  Pix* pixels = pixRead(png.c_str());
  tesseract::TessBaseAPI bare;
  if (!pixels || bare.Init(nullptr, "eng") != 0) {
    state.SkipWithError("no recogniser");
    return;
  }
  bare.SetVariable("debug_file", "/dev/null");
  bare.SetPageSegMode(tesseract::PSM_AUTO);
  std::vector<double> ours, reference;
  std::size_t characters = 0;
  for (auto _ : state) {
    for (int i = 0, n = kivo::bench::sampleCount(); i < n; ++i) {
      ours.push_back(kivo::bench::millisecondsOf([&] {
        const kivo::OCRResult result = extractor.extract(png);
        characters = result.text.size();
        benchmark::DoNotOptimize(result);
      }));
      reference.push_back(kivo::bench::millisecondsOf([&] {
        bare.SetImage(pixels);
        bare.SetSourceResolution(144);
        bare.Recognize(nullptr);
        char* text = bare.GetUTF8Text();
        benchmark::DoNotOptimize(text);
        delete[] text;
        bare.Clear();
      }));
    }
  }
  kivo::bench::report(state, ours, reference, characters);
  bare.End();
  pixDestroy(&pixels);
}
BENCHMARK(BM_ExtractRenderedA4Page)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
