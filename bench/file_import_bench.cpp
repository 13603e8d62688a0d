// Importing Markdown files: 10,000 generated notes on disk imported through the file importer
// (read, decode, link rewriting, the store's writes in batches), timed alternately with copying
// the same files' bytes and the bare indexer writing their texts into a fresh library in one
// transaction. The ratio is the cost of the import path over the work it cannot avoid.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus.h"
#include "db/app_database.h"
#include "db/note_indexer.h"
#include "import_library.h"
#include "importing/file_importer.h"
#include "importing/temporary_tree.h"
#include "paired_samples.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr std::size_t kNotes = 10'000;
constexpr std::uint64_t kSeed = 42;
const Timestamp kNow = Timestamp(std::chrono::seconds(1'765'000'000));

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kivo-import-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() { TemporaryTree::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::vector<std::string>& corpus() {
  static const auto notes = bench::Corpus::generateNotes(kNotes, kSeed);
  return notes;
}

// The corpus as one folder of Markdown files, written once per run.
const fs::path& corpusFolder() {
  static const Scratch scratch;
  static const fs::path folder = [] {
    const fs::path f = scratch.path() / "Notes";
    fs::create_directories(f);
    const auto& notes = corpus();
    for (std::size_t i = 0; i < notes.size(); ++i)
      std::ofstream(f / ("note-" + std::to_string(i) + ".md"), std::ios::binary) << notes[i];
    return f;
  }();
  return folder;
}

double importOnce() {
  FileImportReport report;
  const double ms = bench::timedImport(kNow, "kivo-import-library", {corpusFolder()}, report);
  if (report.created != static_cast<std::int64_t>(kNotes))
    throw std::runtime_error("the import did not create every note");
  return ms;
}

// Copies each file's bytes out of the folder and inserts its note with the indexer's rows, all
// in one transaction.
double indexOnce() {
  Scratch library;
  AppDatabase db(library.path() / "Morvelin.sqlite");
  const std::size_t notes = corpus().size();
  return bench::millisecondsOf([&] {
    db.write([&](Connection& c) {
      for (std::size_t i = 0; i < notes; ++i) {
        const std::string id = "note-" + std::to_string(i);
        std::ifstream file(corpusFolder() / ("note-" + std::to_string(i) + ".md"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id,
                  text, kNow, kNow);
        NoteIndexer::index(id, text, c, kNow);
      }
    });
  });
}

void BM_ImportMarkdownFilesAgainstIndexer(benchmark::State& state) {
  corpusFolder();
  std::vector<double> imported, indexed;
  for (auto _ : state) {
    for (int i = 0; i < bench::sampleCount(); ++i) {
      imported.push_back(importOnce());
      indexed.push_back(indexOnce());
    }
  }
  bench::report(state, imported, indexed, kNotes);
  state.counters["import_notes_per_s"] = kNotes / (bench::quantile(imported, 0.5) / 1000.0);
  state.counters["index_notes_per_s"] = kNotes / (bench::quantile(indexed, 0.5) / 1000.0);
}

}  // namespace

BENCHMARK(BM_ImportMarkdownFilesAgainstIndexer)->Unit(benchmark::kMillisecond)->Iterations(1);
