// Importing an Evernote export: a generated 200 MiB ENEX of 2,000 notes, each with an image,
// imported through the file importer (streaming read, marker passes, HTML conversion, MD5,
// attachment and note writes), timed alternately with expat reading the same file with empty
// handlers. The ratio is the cost of the import over the bare XML reading it cannot avoid.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "foundation/base64.h"
#include "import_library.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr int kNotes = 2'000;
constexpr std::size_t kImageBytes = 75'000;
const Timestamp kNow = Timestamp(std::chrono::seconds(1'765'000'000));

std::string wrapped(const std::string& base64) {
  std::string out;
  out.reserve(base64.size() + base64.size() / 76 + 1);
  for (std::size_t i = 0; i < base64.size(); i += 76) out.append(base64, i, 76).push_back('\n');
  return out;
}

// The export, written once per run as a stream.
struct Export {
  Export() {
    std::mt19937_64 random(42);
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\">\n"
           "<en-export export-date=\"20240101T000000Z\" application=\"Evernote\">\n";
    std::string image(kImageBytes, '\0');
    for (int n = 0; n < kNotes; ++n) {
      image.replace(0, 8, "\x89PNG\r\n\x1a\n");
      for (std::size_t i = 8; i < image.size(); ++i) image[i] = static_cast<char>(random());
      std::string body =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM "
          "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note><div><b>Trip day " +
          std::to_string(n) + "</b></div>";
      for (int p = 0; p < 20; ++p)
        body +=
            "<div>Walked along the <i>harbour</i> to the market, bought bread, cheese and "
            "figs; the ferry leaves at " +
            std::to_string(p) + " o'clock.</div>";
      body += "<div><en-todo checked=\"true\"/>book hotel</div><div><en-todo/>pack</div>";
      body += "<div><en-media type=\"image/png\" hash=\"" + hexDigest(md5(image)) +
              "\"/></div></en-note>";
      out << "<note><title>Trip day " << n << "</title><content><![CDATA[" << body
          << "]]></content><created>20240101T10" << (n % 60 < 10 ? "0" : "") << n % 60
          << "00Z</created><updated>20240102T120000Z</updated><tag>travel</tag><tag>Day " << n % 7
          << "</tag><note-attributes><source-url>https://example.com/trip/" << n
          << "</source-url></note-attributes><resource><data encoding=\"base64\">\n"
          << wrapped(base64Encode(image))
          << "</data><mime>image/png</mime><resource-attributes><file-name>photo-" << n
          << ".png</file-name></resource-attributes></resource></note>\n";
    }
    out << "</en-export>\n";
  }

  bench::BenchFolder scratch{"kivo-enex-bench"};
  fs::path file = scratch.path() / "Travel.enex";
};

const Export& generated() {
  static const Export made;
  return made;
}

double importOnce(const fs::path& file) {
  FileImportReport report;
  const double ms = bench::timedImport(kNow, "kivo-enex-library", {file}, report);
  if (report.created != kNotes || report.attachmentsCopied != kNotes || !report.errors.empty())
    throw std::runtime_error("the import did not create every note with its image");
  return ms;
}

void noStart(void*, const XML_Char*, const XML_Char**) {}
void noEnd(void*, const XML_Char*) {}
void noText(void*, const XML_Char*, int) {}

// The same file through expat alone, fed as the reader feeds it.
double readOnce(const fs::path& file) {
  return bench::millisecondsOf([&] {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser, &noStart, &noEnd);
    XML_SetCharacterDataHandler(parser, &noText);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    bool ok = in != nullptr;
    for (bool last = false; ok && !last;) {
      void* buffer = XML_GetBuffer(parser, 65'536);
      const std::size_t n = std::fread(buffer, 1, 65'536, in);
      last = n == 0;
      ok = XML_ParseBuffer(parser, static_cast<int>(n), last) == XML_STATUS_OK;
    }
    if (in) std::fclose(in);
    XML_ParserFree(parser);
    if (!ok) throw std::runtime_error("expat could not read the export");
  });
}

void BM_ImportENEXAgainstBareXMLReading(benchmark::State& state) {
  const Export& in = generated();
  std::vector<double> imported, read;
  for (auto _ : state) {
    for (int i = 0; i < bench::sampleCount(); ++i) {
      imported.push_back(importOnce(in.file));
      read.push_back(readOnce(in.file));
    }
  }
  bench::report(state, imported, read, kNotes);
  state.counters["file_mib"] = static_cast<double>(fs::file_size(in.file)) / 1'048'576.0;
  state.counters["import_notes_per_s"] = kNotes / (bench::quantile(imported, 0.5) / 1000.0);
}

}  // namespace

BENCHMARK(BM_ImportENEXAgainstBareXMLReading)->Unit(benchmark::kMillisecond)->Iterations(1);
