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

// A library folder of its own and what an application environment over it needs: a main thread
// the bench runs by hand, a manual clock and inline background work. The owner puts the library
// in place, then opens the environment.
struct BenchLibrary {
  explicit BenchLibrary(const std::string& folderName, Timestamp start = ManualClock().now())
      : folder(folderName), paths{folder.path() / "Library"}, clock(start) {}

  void openEnvironment() {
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

  BenchFolder folder;
  AppPaths paths;
  test::WaitingExecutor main;
  ManualClock clock;
  InlineWorker worker;
  std::unique_ptr<AppEnvironment> environment;
};

// Puts a copy of the shared large library's database into `paths`: a library of the size named
// by the environment variable `sizeVariable` is generated instead when it is set, for machines
// without room for the copy. Always a copy: a hard link is the same file under another name, whose
// journal SQLite keeps apart, so writes through it corrupt the shared copy for every later user.
inline void placeLargeLibrary(const AppPaths& paths, const char* sizeVariable) {
  paths.createDirectories();
  if (const char* notes = std::getenv(sizeVariable)) {
    AppDatabase db(paths.databaseURL());
    LargeLibrary::generate(db, paths, static_cast<std::size_t>(std::atol(notes)));
    return;
  }
  std::filesystem::copy_file(LargeLibrary::shared().file(), paths.databaseURL());
}

struct LargeLibraryEnvironment : BenchLibrary {
  // KIVO_BENCH_MODEL_NOTES generates a library of that size in place of the shared copy.
  explicit LargeLibraryEnvironment(const std::string& folderName,
                                   Timestamp start = ManualClock().now())
      : BenchLibrary(folderName, start) {
    placeLargeLibrary(paths, "KIVO_BENCH_MODEL_NOTES");
    openEnvironment();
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
};

}  // namespace kivo::bench
