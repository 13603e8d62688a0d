#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "export/note_exporter.h"
#include "export/plain_text_export.h"
#include "foundation/app_paths.h"
#include "paired_samples.h"
#include "parser/note_parser.h"

using namespace kivo;
using kivo::bench::BenchStore;
using kivo::bench::Corpus;

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d, benchmark::IterationCount iterations) {
  return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(iterations);
}

// Plain-text conversion of the corpus beside the parser's metadata pass over the same texts:
// both walk every line with the same block and inline machinery, so the ratio shows what the
// conversion adds. Alternates which goes first.
void BM_PlainTextBesideMetadata(benchmark::State& state) {
  const auto& notes = Corpus::sampleNotes();
  Clock::duration convertTime{}, metadataTime{};
  bool convertFirst = true;
  std::int64_t bytes = 0;
  for (const std::string& note : notes) bytes += static_cast<std::int64_t>(note.size());
  for (auto _ : state) {
    auto timeConvert = [&] {
      const auto start = Clock::now();
      for (const std::string& note : notes)
        benchmark::DoNotOptimize(PlainTextExport::convert(note));
      convertTime += Clock::now() - start;
    };
    auto timeMetadata = [&] {
      const auto start = Clock::now();
      for (const std::string& note : notes) benchmark::DoNotOptimize(NoteParser::metadata(note));
      metadataTime += Clock::now() - start;
    };
    kivo::bench::alternately(convertFirst, timeConvert, timeMetadata);
  }
  state.counters["convert_ms"] = millis(convertTime, state.iterations());
  state.counters["metadata_ms"] = millis(metadataTime, state.iterations());
  state.counters["ratio"] =
      millis(convertTime, state.iterations()) / millis(metadataTime, state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PlainTextBesideMetadata)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kNotes = 1000;
constexpr std::size_t kAttachmentBytes = 1 << 20;

// The physical floor of the same export: each attachment copied and the note's text written in
// a staging folder, then both renamed into place.
bool copyAndRename(const std::filesystem::path& library, const std::filesystem::path& target,
                   const std::vector<std::string>& ids, const std::vector<std::string>& texts) {
  namespace fs = std::filesystem;
  const fs::path staging = target / ".staging";
  fs::create_directories(staging);
  for (int i = 0; i < kNotes; ++i) {
    const std::string stem = "Note " + std::to_string(i);
    fs::create_directory(staging / stem);
    fs::copy_file(library / "Attachments" / ids[static_cast<std::size_t>(i)] / "photo.jpg",
                  staging / stem / "photo.jpg");
    std::ofstream(staging / (stem + ".md"), std::ios::binary) << texts[static_cast<std::size_t>(i)];
    fs::rename(staging / (stem + ".md"), target / (stem + ".md"));
    fs::rename(staging / stem, target / stem);
  }
  fs::remove(staging);
  return true;
}

// NoteExporter::write of 1,000 Markdown notes with a 1 MiB attachment each beside copying and
// renaming the same files. One round: the library alone holds 1 GiB.
void BM_WriteBesideCopyAndRename(benchmark::State& state) {
  namespace fs = std::filesystem;
  BenchStore library("kivo-export-bench");
  const AppPaths& paths = library.paths();
  const fs::path work = paths.root.parent_path();
  std::vector<std::string> texts;
  for (int i = 0; i < kNotes; ++i)
    texts.push_back("Note " + std::to_string(i) + "\n![](photo.jpg)\nSome text #tag\n");
  const std::vector<std::string> ids = library.insertNotes(texts);
  const std::string bytes(kAttachmentBytes, 'j');
  for (const std::string& id : ids) {
    const fs::path file = paths.root / "Attachments" / id / "photo.jpg";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  const NoteExporter exporter(library.store(), paths);

  Clock::duration writeTime{}, bareTime{};
  int round = 0;
  for (auto _ : state) {
    const fs::path exported = work / ("export-" + std::to_string(round));
    const fs::path bare = work / ("bare-" + std::to_string(round));
    ++round;
    auto start = Clock::now();
    for (int i = 0; i < kNotes; ++i)
      benchmark::DoNotOptimize(
          exporter.write({ids[static_cast<std::size_t>(i)], {}, "Note " + std::to_string(i)},
                         FileExportFormat::markdown, exported, ExportOptions{false}));
    writeTime += Clock::now() - start;
    start = Clock::now();
    fs::create_directories(bare);
    if (!copyAndRename(paths.root, bare, ids, texts)) state.SkipWithError("copy failed");
    bareTime += Clock::now() - start;
    state.PauseTiming();
    fs::remove_all(exported);
    fs::remove_all(bare);
    state.ResumeTiming();
  }
  state.counters["write_ms"] = millis(writeTime, state.iterations());
  state.counters["copy_rename_ms"] = millis(bareTime, state.iterations());
  state.counters["ratio"] =
      millis(writeTime, state.iterations()) / millis(bareTime, state.iterations());
}
BENCHMARK(BM_WriteBesideCopyAndRename)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
