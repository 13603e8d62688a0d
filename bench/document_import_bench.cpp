// Importing a 10 MiB RTF of styled paragraphs (bold, italic, underline, links, list items)
// through the file importer, timed alternately with importing the same text as one Markdown
// file. The ratio is the cost of reading and converting rich text over the plain text import.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "import_library.h"
#include "importing/attributed_string_to_markdown.h"
#include "importing/file_importer.h"
#include "importing/rtf_reader.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr std::size_t kDocumentBytes = 10 * 1024 * 1024;
const Timestamp kNow = Timestamp(std::chrono::seconds(1'765'000'000));

std::string styledDocument() {
  static const char* words[] = {"alpha", "note", "garden", "river", "quiet", "paper",
                                "stone", "lamp", "orbit",  "cedar", "field", "morning"};
  std::mt19937 random(42);
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl\\f0\\fswiss Helvetica;\\f1\\fmodern Courier;}\n"
      "{\\*\\listtable{\\list\\listtemplateid1{\\listlevel\\levelnfc23{\\*\\levelmarker "
      "\\{disc\\}}}\\listid1}}{\\*\\listoverridetable{\\listoverride\\listid1\\ls1}}\n";
  for (std::size_t paragraph = 0; rtf.size() < kDocumentBytes; ++paragraph) {
    const bool item = paragraph % 5 == 4;
    rtf += item ? "\\pard\\ls1\\ilvl0 {\\listtext\t\\uc0\\u8226 \t}" : "\\pard\\f0 ";
    for (int w = 0; w < 40; ++w) {
      const char* word = words[random() % 12];
      switch (random() % 8) {
        case 0:
          rtf += std::string("{\\b ") + word + "} ";
          break;
        case 1:
          rtf += std::string("{\\i ") + word + "} ";
          break;
        case 2:
          rtf += std::string("{\\ul ") + word + "} ";
          break;
        case 3:
          rtf += std::string("{\\field{\\*\\fldinst{HYPERLINK \"https://example.com/") + word +
                 "\"}}{\\fldrslt " + word + "}} ";
          break;
        case 4:
          rtf += std::string("{\\f1 ") + word + "} caf\\'e9 ";
          break;
        default:
          rtf += std::string(word) + " ";
      }
    }
    rtf += "\\\n";
  }
  return rtf + "}";
}

// The RTF and the Markdown it converts to, written once per run.
struct Inputs {
  Inputs() {
    const std::string document = styledDocument();
    std::ofstream(rtf, std::ios::binary) << document;
    const auto text = RTFReader::read(document);
    if (!text) throw std::runtime_error("the generated document is unreadable");
    std::ofstream(markdown, std::ios::binary)
        << AttributedStringToMarkdown::convert(*text).markdown;
  }

  bench::BenchFolder scratch{"kivo-document-bench"};
  fs::path rtf = scratch.path() / "Styled.rtf";
  fs::path markdown = scratch.path() / "Styled.md";
};

const Inputs& inputs() {
  static const Inputs made;
  return made;
}

double importOnce(const fs::path& file) {
  FileImportReport report;
  const double ms = bench::timedImport(kNow, "kivo-document-library", {file}, report);
  if (report.created != 1) throw std::runtime_error("the import did not create the note");
  return ms;
}

void BM_ImportStyledRTFAgainstMarkdown(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<double> rtf, markdown;
  for (auto _ : state) {
    for (int i = 0; i < bench::sampleCount(); ++i) {
      rtf.push_back(importOnce(in.rtf));
      markdown.push_back(importOnce(in.markdown));
    }
  }
  bench::report(state, rtf, markdown, 1);
  state.counters["rtf_bytes"] = static_cast<double>(fs::file_size(in.rtf));
  state.counters["markdown_bytes"] = static_cast<double>(fs::file_size(in.markdown));
}

}  // namespace

BENCHMARK(BM_ImportStyledRTFAgainstMarkdown)->Unit(benchmark::kMillisecond)->Iterations(1);
