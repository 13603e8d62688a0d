// Importing from the application: 10,000 small Markdown files imported through a window's import
// model (a worker thread, one progress event per note carried to the main thread, the library
// model's refresh when the run ends), timed alternately with the file importer importing the
// same files alone into a fresh library. The ratio is the cost of the progress, the events and
// the refresh.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "import_library.h"
#include "importing/file_importer.h"
#include "importui/import_model.h"
#include "importui/import_service.h"
#include "large_library_environment.h"
#include "library/library_model.h"
#include "paired_samples.h"
#include "test_support/waiting_executor.h"
#include "vault/vault_key_cache.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr std::size_t kNotes = 10'000;
constexpr std::uint64_t kSeed = 7;
const Timestamp kNow = Timestamp(std::chrono::seconds(1'765'000'000));

// Small notes, as a folder of Markdown files written once per run.
const fs::path& corpusFolder() {
  static const bench::BenchFolder scratch("kivo-import-model-corpus");
  static const fs::path folder = [] {
    const fs::path f = scratch.path() / "Notes";
    fs::create_directories(f);
    const auto notes = bench::Corpus::generateNotes(kNotes, kSeed);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const std::string& text = notes[i];
      std::ofstream(f / ("note-" + std::to_string(i) + ".md"), std::ios::binary)
          << text.substr(0, std::min<std::size_t>(text.size(), 400));
    }
    return f;
  }();
  return folder;
}

// An application environment over an empty library of its own, with one window's models.
struct Window : bench::BenchLibrary {
  Window() : BenchLibrary("kivo-import-model-bench", kNow) {
    paths.createDirectories();
    openEnvironment();
    LibraryModel::Inputs inputs;
    inputs.main = &main;
    inputs.worker = &worker;
    inputs.calendar = SearchCalendar{"UTC"};
    inputs.now = [] { return kNow; };
    library = std::make_unique<LibraryModel>(*environment, std::move(inputs));
    importer = std::make_unique<ImportModel>(
        main, std::make_shared<LiveImportService>(environment->store(), paths),
        [] { return std::string(); }, [] {}, [this] { library->refresh(); });
  }

  std::unique_ptr<LibraryModel> library;
  std::unique_ptr<ImportModel> importer;
};

double modelOnce() {
  Window window;
  std::int64_t events = 0;
  window.importer->observe([&] { ++events; });
  const double ms = bench::millisecondsOf([&] {
    window.importer->presentFiles({corpusFolder()}, FileImportMode::files);
    window.importer->startFileImport();
    while (window.importer->phase().isRunning()) window.main.runAfter(window.main.posted() + 1);
  });
  const ImportPhase& phase = window.importer->phase();
  if (phase.kind != ImportPhase::Kind::finished || phase.summary->changedCount != kNotes)
    throw std::runtime_error("the import did not create every note");
  if (events < static_cast<std::int64_t>(kNotes))
    throw std::runtime_error("the model did not hear every step");
  return ms;
}

double importerOnce() {
  FileImportReport report;
  const double ms = bench::timedImport(kNow, "kivo-import-model-limit", {corpusFolder()}, report);
  if (report.created != static_cast<std::int64_t>(kNotes))
    throw std::runtime_error("the import did not create every note");
  return ms;
}

void BM_ImportModelFilesAgainstImporter(benchmark::State& state) {
  corpusFolder();
  std::vector<double> throughModel, alone;
  for (auto _ : state) {
    for (int i = 0; i < bench::sampleCount(); ++i) {
      throughModel.push_back(modelOnce());
      alone.push_back(importerOnce());
    }
  }
  bench::report(state, throughModel, alone, kNotes);
}

}  // namespace

BENCHMARK(BM_ImportModelFilesAgainstImporter)->Unit(benchmark::kMillisecond)->Iterations(1);
