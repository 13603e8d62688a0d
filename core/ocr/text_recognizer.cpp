#include "ocr/text_recognizer.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include "foundation/log.h"
#include "ocr/ocr_job.h"

namespace kivo {

namespace {

struct Recognizer {
  tesseract::TessBaseAPI api;
  bool ready = false;

  Recognizer() {
    // One job runs at a time in the background: the recogniser's worker threads would only
    // compete with the application (and spin while they wait).
    omp_set_num_threads(1);
    ready = api.Init(nullptr, "eng") == 0;
    if (!ready) {
      Log::of("ocr").error("ocr: the English recognition data could not be loaded");
      return;
    }
    api.SetVariable("debug_file", "/dev/null");
    api.SetPageSegMode(tesseract::PSM_AUTO);
  }
  ~Recognizer() { api.End(); }
};

Recognizer& threadRecognizer() {
  thread_local Recognizer recognizer;
  return recognizer;
}

}  // namespace

std::optional<std::string> recognizeText(Pix* image, int resolution) {
  if (!image) return std::nullopt;
  Recognizer& recognizer = threadRecognizer();
  if (!recognizer.ready) return std::nullopt;
  tesseract::TessBaseAPI& api = recognizer.api;
  api.SetImage(image);
  // Otherwise the image's own resolution, or Tesseract's estimate from the text.
  if (resolution > 0) api.SetSourceResolution(resolution);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return std::nullopt;
  }
  std::string text;
  std::unique_ptr<tesseract::ResultIterator> lines(api.GetIterator());
  if (lines && !lines->Empty(tesseract::RIL_TEXTLINE)) {
    do {
      std::unique_ptr<char[]> line(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!line) continue;
      const std::string_view trimmed = trimmedWhitespace(line.get());
      if (trimmed.empty()) continue;
      if (!text.empty()) text += '\n';
      text += trimmed;
    } while (lines->Next(tesseract::RIL_TEXTLINE));
  }
  api.Clear();
  return text;
}

}  // namespace kivo
