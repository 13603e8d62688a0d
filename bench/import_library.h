#pragma once

// Timing one import into a fresh library of its own, removed with its folder.

#include <filesystem>
#include <string>
#include <vector>

#include "bench_store.h"
#include "importing/file_importer.h"
#include "paired_samples.h"

namespace kivo::bench {

// Milliseconds of one import of `items` into a fresh library; `report` gets the run's report.
inline double timedImport(Timestamp now, const std::string& prefix,
                          const std::vector<std::filesystem::path>& items,
                          FileImportReport& report) {
  BenchStore library(prefix, true);
  FileImporter importer(
      library.store(), library.paths(), [now] { return now; }, library.folder() / "work");
  return millisecondsOf([&] { report = importer.importFiles(items, {}, {}); });
}

}  // namespace kivo::bench
