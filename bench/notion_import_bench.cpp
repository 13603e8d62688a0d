// Importing a Notion export: 10,000 generated Markdown pages (100 parent pages, each with a
// folder of 99 child pages; every page links to three others by percent-encoded relative path)
// imported by the Notion importer (walk, content titles, unique titles, page indexes, link
// rewriting, tags), timed alternately with the file importer on the same files without the
// Notion steps. The ratio is what the Notion steps add to a plain import of the pages.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "importing/file_importer.h"
#include "importing/notion_importer.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr std::size_t kParents = 100;
constexpr std::size_t kChildren = 99;
constexpr std::size_t kPages = kParents * (kChildren + 1);
const Timestamp kNow = Timestamp(std::chrono::seconds(1'765'000'000));

std::string idOf(std::size_t page) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032zx", page * 2654435761u + 1);
  return digits;
}

std::string parentName(std::size_t parent) { return "Topic " + std::to_string(parent); }
std::string childName(std::size_t parent, std::size_t child) {
  return "Page " + std::to_string(parent) + "-" + std::to_string(child);
}
std::string encoded(const std::string& text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// The export as an unpacked folder, written once per run.
struct Export {
  Export() {
    const auto& bodies = corpus();
    std::size_t page = 0;
    auto write = [&](const fs::path& file, const std::string& title, const std::string& links) {
      std::ofstream(file, std::ios::binary) << "# " << title << "\n\n"
                                            << links << "\n\n"
                                            << bodies[page % bodies.size()];
      ++page;
    };
    for (std::size_t p = 0; p < kParents; ++p) {
      const std::string parent = parentName(p);
      const fs::path folder = root / parent;
      fs::create_directories(folder);
      // A parent links to its first children; a child to its parent, a sibling and another
      // topic's page (found by its id, wherever it lies).
      std::string links;
      for (std::size_t c = 0; c < 3; ++c)
        links += "- [" + childName(p, c) + "](" + encoded(parent + "/" + childName(p, c)) + "%20" +
                 idOf(p * 1000 + c) + ".md)\n";
      write(root / (parent + " " + idOf(p * 1000 + 999) + ".md"), parent, links);
      for (std::size_t c = 0; c < kChildren; ++c) {
        const std::size_t sibling = (c + 1) % kChildren;
        const std::size_t other = (p + 1) % kParents;
        const std::string childLinks =
            "Up: [" + parent + "](../" + encoded(parent) + "%20" + idOf(p * 1000 + 999) +
            ".md), next: [" + childName(p, sibling) + "](" + encoded(childName(p, sibling)) +
            "%20" + idOf(p * 1000 + sibling) + ".md), see [" + childName(other, c) + "](" +
            encoded(childName(other, c)) + "%20" + idOf(other * 1000 + c) + ".md#top)";
        write(folder / (childName(p, c) + " " + idOf(p * 1000 + c) + ".md"), childName(p, c),
              childLinks);
      }
    }
  }

  static const std::vector<std::string>& corpus() {
    static const auto notes = bench::Corpus::generateNotes(1'000, 42);
    return notes;
  }

  bench::BenchFolder scratch{"kivo-notion-bench"};
  fs::path root = scratch.path() / "Export";
};

const Export& exported() {
  static const Export made;
  return made;
}

// One import into a fresh library; `run` imports the export with the library's store.
template <class Run>
double timedImport(Run run) {
  bench::BenchStore library("kivo-notion-library", true);
  FileImportReport report;
  const double ms = bench::millisecondsOf([&] { report = run(library); });
  if (report.created != static_cast<std::int64_t>(kPages))
    throw std::runtime_error("the import did not create every page");
  return ms;
}

double importNotion() {
  return timedImport([](bench::BenchStore& library) {
    NotionImporter importer(
        library.store(), library.paths(), [] { return kNow; }, library.folder() / "work");
    return importer.importFile(exported().root, {}, {}, {});
  });
}

double importFiles() {
  return timedImport([](bench::BenchStore& library) {
    FileImporter importer(
        library.store(), library.paths(), [] { return kNow; }, library.folder() / "work");
    return importer.importFolders({{exported().root, "Export"}}, {}, {});
  });
}

void BM_ImportNotionExportAgainstFileImport(benchmark::State& state) {
  exported();
  std::vector<double> notion, files;
  for (auto _ : state) {
    for (int i = 0; i < bench::sampleCount(); ++i) {
      notion.push_back(importNotion());
      files.push_back(importFiles());
    }
  }
  bench::report(state, notion, files, kPages);
  state.counters["notion_pages_per_s"] = kPages / (bench::quantile(notion, 0.5) / 1000.0);
  state.counters["file_pages_per_s"] = kPages / (bench::quantile(files, 0.5) / 1000.0);
}

}  // namespace

BENCHMARK(BM_ImportNotionExportAgainstFileImport)->Unit(benchmark::kMillisecond)->Iterations(1);
