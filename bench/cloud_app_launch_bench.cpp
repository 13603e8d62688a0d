// Launching the application on a 10,000-note default library whose iCloud sync is on over a
// cloud folder on this computer (nothing to fetch), until launching has finished, against the
// same library with iCloud sync off: what resuming sync adds to a launch. Off screen. Each launch
// is a kivonotes-app process of its own, timed from its start until its log says "launch
// finished", the delegate's last step when launching has finished; the two computers' launches
// alternate in one run and share one private keyring.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "app_process.h"
#include "cloudapply/cloud_first_run.h"
#include "clouddb/cloud_sync_owner_lock.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "cloudsyncui/cloud_sync_services.h"
#include "db/app_database.h"
#include "foundation/app_identity.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"
#include "shell/app_delegate.h"
#include "synced_file.h"
#include "test_support/private_keyring.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNotes = 10'000;
constexpr const char* kLaunchFinished = "launch finished";

// One computer: its HOME and XDG folders, and its default library holding a copy of the
// generated one.
struct Machine {
  Machine(const fs::path& folder, const fs::path& library)
      : home(folder), paths{folder / "data" / AppIdentity::current().libraryFolderName()} {
    paths.createDirectories();
    fs::copy_file(library, paths.databaseURL());
  }

  // Makes this process's launches open this computer's default library.
  void enter() const {
    const std::pair<const char*, const char*> places[] = {{"HOME", "home"},
                                                          {"XDG_DATA_HOME", "data"},
                                                          {"XDG_CONFIG_HOME", "config"},
                                                          {"XDG_CACHE_HOME", "cache"},
                                                          {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto& [variable, name] : places) {
      fs::create_directories(home / name);
      ::setenv(variable, (home / name).c_str(), 1);
    }
    fs::permissions(home / "runtime", fs::perms::owner_all);
  }
  fs::path log() const { return paths.logsURL() / "kivonotes-app.log"; }

  fs::path home;
  AppPaths paths;
};

// What the log holds from `offset` on.
std::string logFrom(const fs::path& log, std::uintmax_t offset) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ends of a computer's standard error and log, for a run that failed: its folder goes away
// with the bench's.
void tellWhy(const Machine& machine) {
  for (const fs::path& file : {machine.home / "errors.txt", machine.log()}) {
    const std::string text = logFrom(file, 0);
    std::fprintf(stderr, "--- %s\n%s\n", file.c_str(),
                 text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
  }
}

// Whether process `pid` holds an flock on `file`, read from the kernel's list of locks so that
// looking never takes the lock from it.
bool holdsFileLock(pid_t pid, const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(info.st_ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, owner, where;
    fields >> number >> kind >> mode >> access >> owner >> where;
    if (kind == "FLOCK" && owner == std::to_string(pid) && where.ends_with(inode)) return true;
  }
  return false;
}

// One launch of kivonotes-app on the computer, with the cloud folder named or not: the
// milliseconds until launching had finished, then a quit; none when it did not launch or quit
// cleanly.
std::optional<double> launch(const Machine& machine, const std::optional<fs::path>& cloud) {
  machine.enter();
  if (cloud) {
    ::setenv(CloudSyncServices::cloudFolderKey, cloud->c_str(), 1);
  } else {
    ::unsetenv(CloudSyncServices::cloudFolderKey);
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(machine.log(), ec);
  const std::uintmax_t before = ec ? 0 : size;
  const auto started = std::chrono::steady_clock::now();
  test::AppProcess app({}, machine.home / "errors.txt");
  if (!app.started()) return std::nullopt;
  const auto deadline = started + std::chrono::minutes(5);
  while (logFrom(machine.log(), before).find(kLaunchFinished) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    if (app.wait(std::chrono::milliseconds(0)) != -2) return std::nullopt;  // it ended
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // With sync on, the launch resumed it: the application comes to hold the library for sync.
  if (cloud) {
    const fs::path lock = machine.paths.root / std::string(CloudSyncOwnerLock::fileName);
    while (!holdsFileLock(app.pid(), lock)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (app.terminate() != 0) return std::nullopt;
  return ms;
}

// Switches the computer's library's iCloud sync on over the cloud folder with the application's
// own controller, as its settings would, in a child process (Qt WebEngine starts once per
// process); uploads the library, so that later launches find nothing to fetch. The problem when
// it did not end up to date.
std::optional<std::string> switchOn(const Machine& machine, const fs::path& cloud) {
  machine.enter();
  ::setenv(CloudSyncServices::cloudFolderKey, cloud.c_str(), 1);
  bench::useOffscreenPage();
  const auto done = bench::inChild([]() -> std::vector<double> {
    int argc = 1;
    char name[] = "kivo_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto delegate = std::make_unique<AppDelegate>(std::vector<std::string>{"kivonotes-app"});
    auto* controller =
        delegate->app() == nullptr
            ? nullptr
            : dynamic_cast<CloudSyncController*>(delegate->app()->environment().cloudSync());
    if (controller == nullptr || !controller->isAvailable()) return {};
    const auto idle = [&] {
      return bench::spinUntil([&] { return !controller->isWorking(); }, std::chrono::minutes(20));
    };
    controller->turnOn();
    bool upToDate = idle();
    // The library's locked notes make switching on ask for their password, as it asks a person.
    if (upToDate && controller->needsNotePasswordInput()) {
      controller->enterNotePassword(bench::LargeLibrary::kNotesPassword);
      upToDate = idle();
    }
    // A library that is not the account's first joins through the keyring without recovery words.
    if (upToDate && controller->recoveryPurpose())
      upToDate = controller->skipRecoveryWords(true) && idle();
    // The sync's own cycles may still be at work once the last action has ended.
    upToDate = upToDate && bench::spinUntil(
                               [&] {
                                 return controller->problem() ||
                                        controller->state().kind() != CloudSyncState::Kind::syncing;
                               },
                               std::chrono::minutes(20));
    upToDate = upToDate && controller->state().kind() == CloudSyncState::Kind::upToDate;
    bool closed = false;
    controller->close([&] { closed = true; });
    bench::spinUntil([&] { return closed; }, std::chrono::minutes(2));
    delegate.reset();
    return upToDate && closed ? std::vector<double>{1} : std::vector<double>{};
  });
  ::unsetenv(CloudSyncServices::cloudFolderKey);
  if (done) return std::nullopt;
  tellWhy(machine);
  return "iCloud sync did not switch on and end up to date";
}

void BM_LaunchWithICloudSyncOn(benchmark::State& state) {
  bench::BenchFolder folder("kivo-bench-cloud-launch");
  const test::PrivateKeyring keyring;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.busAddress().c_str(), 1);
  // No test-run guard: each launch opens its computer's real default library.
  ::unsetenv("KIVONOTES_TEST_RUN");
  ::unsetenv("KIVONOTES_TEST_HOST");
  const fs::path& library = bench::LargeLibrary::ofSize(kNotes).file();
  const Machine on(folder.path() / "on", library);
  const Machine off(folder.path() / "off", library);
  const fs::path cloud = folder.path() / "cloud";

  if (const auto problem = switchOn(on, cloud)) {
    state.SkipWithError(problem->c_str());
    return;
  }
  // Each computer's first launch, which makes its caches and settings, is outside the samples.
  if (!launch(on, cloud) || !launch(off, std::nullopt)) {
    tellWhy(on);
    tellWhy(off);
    state.SkipWithError("a first launch did not finish or quit cleanly");
    return;
  }
  std::vector<double> synced, plain;
  bool failed = false;
  bool syncedFirst = true;
  const auto sample = [&](std::vector<double>& into, const Machine& machine,
                          const std::optional<fs::path>& folderNamed) {
    if (failed) return;
    const auto ms = launch(machine, folderNamed);
    if (ms) {
      into.push_back(*ms);
    } else {
      tellWhy(machine);
      failed = true;
    }
  };
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n && !failed; ++i) {
      bench::alternately(
          syncedFirst, [&] { sample(synced, on, cloud); },
          [&] { sample(plain, off, std::nullopt); });
    }
  }
  ::unsetenv(CloudSyncServices::cloudFolderKey);
  if (failed) {
    state.SkipWithError("a launch did not finish or quit cleanly");
    return;
  }
  // The launches with sync on resumed it without a failure and left it on.
  if (logFrom(on.log(), 0).find("iCloud sync action failed") != std::string::npos ||
      !CloudFirstRun::readSwitchedOn(AppDatabase::openExisting(on.paths.databaseURL()))) {
    tellWhy(on);
    state.SkipWithError("iCloud sync failed or was switched off during the launches");
    return;
  }
  bench::report(state, synced, plain, kNotes);
}
BENCHMARK(BM_LaunchWithICloudSyncOn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
