#pragma once

// A fresh library in its own folder, with a store and a file importer, for timing one import
// into it. Removed with its folder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "importing/file_importer.h"
#include "paired_samples.h"
#include "store/note_store.h"
#include "synced_file.h"

namespace kivo::bench {

struct ImportLibrary {
  explicit ImportLibrary(Timestamp now, const std::string& prefix = "kivo-import-library")
      : folder(prefix),
        paths{folder.path() / "Library"},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        store(db, std::make_shared<ChangeNotifier>("db-changed", folder.path() / "notify"), paths),
        importer(
            store, paths, [now] { return now; }, folder.path() / "work") {}

  BenchFolder folder;
  AppPaths paths;
  AppDatabase db;
  NoteStore store;
  FileImporter importer;
};

// Milliseconds of one import of `items` into a fresh library; `report` gets the run's report.
inline double timedImport(Timestamp now, const std::string& prefix,
                          const std::vector<std::filesystem::path>& items,
                          FileImportReport& report) {
  ImportLibrary library(now, prefix);
  return millisecondsOf([&] { report = library.importer.importFiles(items, {}, {}); });
}

}  // namespace kivo::bench
