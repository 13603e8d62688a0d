// An application environment over a copy of the shared large library, in a folder of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "environment/app_environment.h"
#include "foundation/clock.h"
#include "large_library.h"
#include "library/library_model.h"
#include "synced_file.h"
#include "test_support/waiting_executor.h"
#include "vault/vault_key_cache.h"

namespace kivo::bench {

// Runs background work at once, so that a sample times all of it.
class InlineWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { task(); }
};

struct LargeLibraryEnvironment {
  // KIVO_BENCH_MODEL_NOTES generates a library of that size in place of the shared copy, for
  // machines without room for it.
  explicit LargeLibraryEnvironment(const std::string& folderName,
                                   Timestamp start = ManualClock().now())
      : folder(folderName), paths{folder.path() / "Library"}, clock(start) {
    paths.createDirectories();
    if (const char* notes = std::getenv("KIVO_BENCH_MODEL_NOTES")) {
      AppDatabase db(paths.databaseURL());
      LargeLibrary::generate(db, static_cast<std::size_t>(std::atol(notes)));
    } else {
      std::filesystem::copy_file(LargeLibrary::shared().file(), paths.databaseURL());
    }
    AppEnvironment::Inputs in;
    in.paths = paths;
    in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
    in.notifierFolder = folder.path() / "notify";
    in.main = &main;
    in.clock = &clock;
    in.worker = &worker;
    environment = std::make_unique<AppEnvironment>(std::move(in));
    main.runAfter(0);
  }

  // One window's library model, dated at the library's own "now".
  std::unique_ptr<LibraryModel> makeModel() {
    LibraryModel::Inputs model;
    model.main = &main;
    model.worker = &worker;
    model.calendar = SearchCalendar{"UTC"};
    model.now = [] { return LargeLibrary::now; };
    return std::make_unique<LibraryModel>(*environment, std::move(model));
  }

  BenchFolder folder;
  AppPaths paths;
  test::WaitingExecutor main;
  ManualClock clock;
  InlineWorker worker;
  std::unique_ptr<AppEnvironment> environment;
};

}  // namespace kivo::bench
