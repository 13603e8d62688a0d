// One edit's push from the running application. kivonotes-app runs as a process of its own, off
// screen, on a copy of the generated 10,000-note library (without its locked notes, which would
// ask for the notes password) whose sync is on with a sync service of this run, its keyring on a
// private session bus. Each sample hands the application an add-text link over the session bus,
// as a second launch with that link would, and ends when the service has answered the push that
// carries the edit: from just before the hand-over to the answer's time in the service's request
// log, whose clock is this computer's monotonic one. Each sample's limit, measured right after
// it, is the scheduler's own delay after a local change plus one bare request with a body of the
// push's size on a kept-alive connection to the echo route.
// Goal: the path beyond the scheduler's delay at most twice the bare request
// (--benchmark_filter=SyncEditPush).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "app/sync/sync_service_account.h"
#include "app_process.h"
#include "bare_https.h"
#include "db/app_database.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "large_library.h"
#include "paired_samples.h"
#include "sync_app_launch.h"
#include "shell/application_bus.h"
#include "sync/own_sync_service.h"
#include "sync/sync_queue.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_scheduler.h"
#include "test_support/private_keyring.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kEditedLibraryNotes = 10'000;
constexpr double kEditRatioGoal = 2.0;
// A sample whose run began this much before the scheduler's delay had passed met a run of
// another cause (a periodic one) and is taken again, at most this many times in all.
constexpr double kEarlyRunMs = 100;
constexpr int kRetakes = 5;

// This computer's monotonic clock in milliseconds: the clock of the service's request log.
double monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The end of the application's log, for a run that failed: its folder goes away with the bench's.
void showAppLog(const AppPaths& paths, const fs::path& errors) {
  for (const fs::path& file : {errors, paths.logsURL() / "kivonotes-app.log"}) {
    const std::string text = textOf(file);
    std::fprintf(stderr, "--- %s\n%s\n", file.c_str(),
                 text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
  }
}

// The device's logged requests after `seq`, in order.
std::vector<json> deviceRequests(test::SyncTestService& service, std::int64_t seq,
                                 const std::string& deviceId) {
  std::vector<json> out;
  const json log = service.control("GET", "/test/requests?after=" + std::to_string(seq));
  for (const json& entry : log.at("requests"))
    if (entry.value("deviceId", json()) == deviceId) out.push_back(entry);
  return out;
}

// Waits until every request of the device is answered and the last answer is `quietMs` old;
// false after `limit`.
bool deviceQuiet(test::SyncTestService& service, const std::string& deviceId, double quietMs,
                 std::chrono::seconds limit) {
  // A request still open when this starts is among the last few logged.
  const std::int64_t from = std::max<std::int64_t>(0, service.lastRequest() - 50);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    double last = 0;
    bool open = false;
    for (const json& entry : deviceRequests(service, from, deviceId)) {
      if (entry.at("answeredAt").is_null())
        open = true;
      else
        last = std::max(last, entry.at("answeredAt").get<double>());
    }
    if (!open && monotonicMs() - last >= quietMs) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One library on this computer whose application syncs it with the service: the launch's
// folders and variables, the service's address in both builds' defaults, the device's account
// and first keys in the private keyring.
struct EditedLibrary {
  explicit EditedLibrary(test::SyncTestService& service) : folder("kivo-bench-sync-edit") {
    bench::prepareSyncingLaunches(folder.folder.path(), keyring);
    root = fs::canonical(folder.paths.root);
    fs::copy_file(bench::LargeLibrary::cachedFile(kEditedLibraryNotes), folder.paths.databaseURL());
    db = std::make_unique<AppDatabase>(folder.paths.databaseURL());
    db->write([](Connection& c) {
      c.execute("DELETE FROM note WHERE isLocked = 1");
      c.execute("DELETE FROM crypto_envelope");
    });
    noteId = db->read([](Connection& c) {
      return c
          .selectOne<std::string>(
              "SELECT id FROM note WHERE location = 'notes' AND isLocked = 0 ORDER BY rowid "
              "LIMIT 1")
          .value_or("");
    });
    auto store = test::keyringStoreOf(root);
    device = test::joinAccount(service, *store);
    test::storeFirstKeys(service, *store, device->accountId);
  }
  ~EditedLibrary() { test::forgetLocalSyncService(); }

  // The first sync has sent the whole library: sync is on and nothing waits to go out but the
  // attachments whose files this copy of the library lacks, which were set aside.
  bool sentEverything() const {
    return SyncQueue(*db).isEnabled() && db->read([](Connection& c) {
      return c.selectOne<std::int64_t>(
                  "SELECT (SELECT COUNT(*) FROM sync_outbox) + (SELECT COUNT(*) FROM sync_dirty "
                  "WHERE NOT (entityType = 'attachment' AND setAsideGeneration IS generation))")
                 .value_or(1) == 0;
    });
  }

  bench::LaunchFolder folder;
  test::PrivateKeyring keyring;
  fs::path root;
  std::unique_ptr<AppDatabase> db;
  std::string noteId;
  std::optional<test::SyncTestService::Device> device;
};

// The session bus of the keyring, on which the application serves its links.
struct LinkSender {
  explicit LinkSender(const std::string& address)
      : bus(QDBusConnection::connectToBus(QString::fromStdString(address),
                                          "kivo-sync-edit-bench")) {}
  ~LinkSender() { QDBusConnection::disconnectFromBus("kivo-sync-edit-bench"); }

  // The identity whose application serves the bus, once it does; false after `limit`.
  bool waitForApplication(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const AppIdentity::Value value : AppIdentity::allCases) {
        if (bus.interface() &&
            bus.interface()->isServiceRegistered(ApplicationBus::serviceName(value)).value()) {
          identity = value;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool send(const std::string& link, const fs::path& library) {
    return ApplicationBus(identity, bus).handToRunningApplication({link}, library);
  }

  QDBusConnection bus;
  AppIdentity identity = AppIdentity::production;
};

// One edit's figures from the service's log: when the device's first request after the
// hand-over arrived, when the push that carried the edit was answered and how long the service
// took over it (milliseconds after the hand-over), the requests before it and its body's size.
struct EditFigures {
  double firstRequest = 0;
  double pushAnswered = 0;
  double pushService = 0;
  double requestsBefore = 0;
  std::size_t pushBytes = 0;
};

std::optional<EditFigures> timedEdit(test::SyncTestService& service, EditedLibrary& library,
                                     LinkSender& links, int number) {
  const std::int64_t seq = service.lastRequest();
  const std::string link = "kivonotes://x-callback-url/add-text?id=" + library.noteId +
                           "&text=edit%20" + std::to_string(number) + "&open_note=no";
  const double start = monotonicMs();
  if (!links.send(link, library.root)) return std::nullopt;
  // Nothing to see before the scheduler's delay: the service is left to the application.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(static_cast<int>(
                                    SyncScheduler::kLocalChangeDelaySeconds * 1000 - 100)));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<json> sent = deviceRequests(service, seq, library.device->deviceId);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const json& entry = sent[i];
      if (!entry.at("path").get<std::string>().starts_with("/v1/sync/push")) continue;
      if (entry.at("answeredAt").is_null()) break;
      if (entry.at("status") != 200) return std::nullopt;
      EditFigures figures;
      figures.firstRequest = sent.front().at("receivedAt").get<double>() - start;
      figures.pushAnswered = entry.at("answeredAt").get<double>() - start;
      figures.pushService =
          entry.at("answeredAt").get<double>() - entry.at("receivedAt").get<double>();
      figures.requestsBefore = static_cast<double>(i);
      figures.pushBytes = entry.at("bodySize").get<std::size_t>();
      return figures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

void BM_SyncEditPush(benchmark::State& state) {
  test::OwnSyncService own("kivo-sync-edit-bench");
  test::SyncTestService service;
  EditedLibrary library(service);
  int argc = 1;
  char name[] = "kivo_bench";
  char* argv[] = {name, nullptr};
  std::optional<QCoreApplication> qt;
  if (QCoreApplication::instance() == nullptr) qt.emplace(argc, argv);
  LinkSender links(library.keyring.busAddress());
  const fs::path errors = library.folder.folder.path() / "errors.txt";
  test::AppProcess app({"--data-dir", library.root.string()}, errors);
  const auto fail = [&](const char* why) {
    showAppLog(library.folder.paths, errors);
    state.SkipWithError(why);
  };
  if (!app.started() || !links.waitForApplication(std::chrono::seconds(120)))
    return fail("the application did not start");
  // The first sync sends the whole library; the samples begin once it is done and quiet.
  const auto firstSyncEnd = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!library.sentEverything()) {
    if (std::chrono::steady_clock::now() > firstSyncEnd || !app.running())
      return fail("the first sync did not send the library");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  const json ready =
      json::parse(textOf(fs::path(std::getenv("KIVO_SYNC_SERVICE_DIR")) / "service.json"));
  bench::BareConnection bare(textOf(ready.at("caFile").get<std::string>()),
                             ready.at("controlToken").get<std::string>());
  const std::string echo = service.url() + "/test/echo";
  if (bare.post(echo, "{}") != 200) return fail("the echo failed");
  const double delayMs = SyncScheduler::kLocalChangeDelaySeconds * 1000;
  std::vector<double> path, bareMs, first, pushService, before;
  int retakes = 0;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount();) {
      if (!deviceQuiet(service, library.device->deviceId, 1500, std::chrono::seconds(120)))
        return fail("the application did not come to rest");
      const std::optional<EditFigures> edit = timedEdit(service, library, links, sample + retakes);
      if (!edit) return fail("an edit did not reach the service");
      // Its limit at once: one bare request of the push's size.
      const std::string body(edit->pushBytes, 'x');
      bool echoed = true;
      const double bareOne = bench::millisecondsOf([&] { echoed = bare.post(echo, body) == 200; });
      if (!echoed) return fail("the echo failed");
      if (edit->firstRequest < delayMs - kEarlyRunMs) {
        if (++retakes > kRetakes) return fail("runs of other causes met every edit");
        continue;
      }
      path.push_back(edit->pushAnswered);
      bareMs.push_back(bareOne);
      first.push_back(edit->firstRequest);
      pushService.push_back(edit->pushService);
      before.push_back(edit->requestsBefore);
      ++sample;
    }
  }
  if (app.terminate() != 0) return fail("the application did not quit cleanly");
  const double pathMedian = bench::quantile(path, 0.5), pathP95 = bench::quantile(path, 0.95);
  const double bareMedian = bench::quantile(bareMs, 0.5), bareP95 = bench::quantile(bareMs, 0.95);
  state.counters["median_ms"] = pathMedian;
  state.counters["p95_ms"] = pathP95;
  state.counters["scheduler_delay_ms"] = delayMs;
  state.counters["bare_median_ms"] = bareMedian;
  state.counters["bare_p95_ms"] = bareP95;
  state.counters["ratio_median"] = (pathMedian - delayMs) / bareMedian;
  state.counters["ratio_p95"] = (pathP95 - delayMs) / bareP95;
  state.counters["ratio_goal"] = kEditRatioGoal;
  state.counters["first_request_median_ms"] = bench::quantile(first, 0.5);
  state.counters["push_service_median_ms"] = bench::quantile(pushService, 0.5);
  state.counters["requests_before_push"] = bench::quantile(before, 0.5);
  state.counters["retakes"] = retakes;
  double load = 0;
  if (std::FILE* average = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(average, "%lf", &load) != 1) load = 0;
    std::fclose(average);
  }
  state.counters["load_1min"] = load;
}
BENCHMARK(BM_SyncEditPush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kivo
