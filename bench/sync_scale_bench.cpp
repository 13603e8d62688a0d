// Sync at the size of a large library, against the local sync service. Each path runs in a child
// process of its own, an application's library with its environment, one window's library model
// on the notes and the sync engine whose commits pass through the main thread as the
// application's do, so that the child's peak resident memory (VmHWM) is what the application
// would hold; its limit is measured in the same run, the samples alternating
// (--benchmark_filter=SyncScale):
// - FirstPush/N: sync turned on for the generated library of N notes (a tenth of them with an
//   attachment whose file is gone) and its engine run again at once while uploads are left,
//   until the service holds every note; against the same push requests, the same batches of
//   the same mutations, sent bare to the service's storing route as a device of a new account
//   on one kept-alive connection, each signed before it is timed. Beside it, every request of
//   the push with a body of its size sent to the echo route, which stores nothing.
// - SecondComputerPull/N: an empty library of a second device of the same account pulling those
//   N notes until its window lists them; against the same answers' bytes received from the echo
//   route on one kept-alive connection plus the same notes written into a new library with the
//   indexer in one transaction, as the import benchmark writes them.
// Goals: each ratio at most 2, and at most 300 MB of peak resident memory at 100,000 notes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app_process.h"
#include "bare_https.h"
#include "bare_push.h"
#include "db/note_indexer.h"
#include "environment/app_environment.h"
#include "large_library.h"
#include "large_library_environment.h"
#include "library/library_model.h"
#include "paired_samples.h"
#include "sync/http_sync_transport.h"
#include "sync/own_sync_service.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_queue.h"
#include "sync/sync_test_service.h"
#include "synced_file.h"
#include "syncengine/engine_fixture.h"
#include "syncengine/sync_engine.h"
#include "syncui/sync_services.h"
#include "test_support/waiting_executor.h"
#include "vault/vault_key_cache.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr double kRatioGoal = 2.0;
constexpr double kMemoryGoalMB = 300.0;
// Runs stop here should a path never settle.
constexpr int kMaxRuns = 400;

double peakResidentMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A forked child starts with every page of this process that is resident: the heap this
// process freed goes back to the system first, so that the child's peak is what the path's own
// application would hold, not what setting the path up left behind here.
void releaseFreedHeap() { ::malloc_trim(0); }

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service of this run and the bare side's way to it.
struct Service {
  Service() : own("kivo-sync-scale-bench") {}
  test::OwnSyncService own;
  test::SyncTestService service;
  const nlohmann::json ready = nlohmann::json::parse(
      fileText(fs::path(std::getenv("KIVO_SYNC_SERVICE_DIR")) / "service.json"));
  const std::string echo = service.url() + "/test/echo";
  bench::BareConnection bare() const {
    return bench::BareConnection(fileText(ready.at("caFile").get<std::string>()),
                                 ready.at("controlToken").get<std::string>());
  }
};

// A library as the application holds it while it syncs: its environment (the main thread run
// here, background work inline, the system clock), one window's model on the notes, and the
// engine of the device over the local service.
struct SyncingLibrary {
  SyncingLibrary(const AppPaths& libraryPaths, const test::DeviceSpec& device,
                 test::SyncTestService& service)
      : paths(libraryPaths), accountId(device.accountId) {
    paths.createDirectories();
    AppEnvironment::Inputs in;
    in.paths = paths;
    in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
    in.notifierFolder = paths.root.parent_path() / "notify";
    in.main = &main;
    in.worker = &worker;
    environment = std::make_unique<AppEnvironment>(std::move(in));
    main.runAfter(0);
    LibraryModel::Inputs model;
    model.main = &main;
    model.worker = &worker;
    model.calendar = SearchCalendar{"UTC"};
    window = std::make_unique<LibraryModel>(*environment, std::move(model));
    const auto http = std::make_shared<HTTPSyncTransport>(
        service.url(),
        Ed25519PrivateKey(SymmetricKey(SyncWire::base64URLDecode(device.signingSeed))),
        std::make_shared<test::MemoryCredentialStore>(
            SyncCredentials::fromJSON(nlohmann::json::parse(device.credentials))),
        service.clientOptions());
    transport = std::make_shared<test::InterposedTransport>(http);
    const AppDatabase& db = environment->database();
    blobs = std::make_shared<SyncBlobTransfer>(db, paths, http, test::kObjectHostSuffix,
                                               test::objectStoreOptions(service));
    engine = std::make_shared<SyncEngine>(
        db, paths, device.accountId, SymmetricKey(SyncWire::base64URLDecode(device.vaultKey)),
        transport, blobs, std::make_shared<EnvironmentCommitCoordinator>(*environment, alive));
  }
  ~SyncingLibrary() {
    engine.reset();
    alive.reset();
    window.reset();
    environment.reset();
  }

  // One run on a thread of its own, as the controller runs it, the main thread served
  // meanwhile.
  SyncRunSummary run() {
    std::optional<SyncRunSummary> summary;
    std::exception_ptr error;
    std::atomic<bool> done = false;
    std::thread runner([&] {
      try {
        summary = engine->run();
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
      main.post([] {});
    });
    while (!done) main.runAfter(main.posted() + 1);
    runner.join();
    main.runAfter(0);
    if (error) std::rethrow_exception(error);
    return *summary;
  }

  // Serves the main thread until the window lists `notes` notes; false after a minute without.
  bool windowLists(std::size_t notes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (window->items().size() != notes) {
      if (std::chrono::steady_clock::now() > end) return false;
      main.runAfter(main.posted() + 1);
    }
    return true;
  }

  AppPaths paths;
  std::string accountId;
  test::WaitingExecutor main;
  bench::InlineWorker worker;
  std::unique_ptr<AppEnvironment> environment;
  std::unique_ptr<LibraryModel> window;
  std::shared_ptr<test::InterposedTransport> transport;
  std::shared_ptr<SyncBlobTransfer> blobs;
  std::shared_ptr<void> alive = std::make_shared<int>(0);
  std::shared_ptr<SyncEngine> engine;
};

// A copy of the generated library of `notes` notes in `paths`, migrated by this build; a tenth
// of its unlocked notes get an attachment whose file is not there, as after a restore that
// left the files behind.
void placeLibrary(const AppPaths& paths, std::size_t notes, bool missingAttachments) {
  paths.createDirectories();
  fs::copy_file(bench::LargeLibrary::cachedFile(notes), paths.databaseURL());
  AppDatabase db(paths.databaseURL());
  if (!missingAttachments) return;
  db.write([](Connection& c) {
    c.execute(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt)\n"
        "SELECT 'att-'||substr(id,6),id,'photo.png','photo.png',createdAt,modifiedAt FROM note\n"
        "WHERE rowid % 10 = 1 AND isLocked = 0");
  });
}

// The requests the device sent after `seq`, with bodies of their sizes.
std::vector<std::string> requestBodies(Service& s, std::int64_t seq, const std::string& deviceId) {
  std::vector<std::string> bodies;
  const nlohmann::json answer =
      s.service.control("GET", "/test/requests?after=" + std::to_string(seq));
  for (const nlohmann::json& request : answer.at("requests"))
    if (request.value("deviceId", nlohmann::json()) == deviceId)
      bodies.emplace_back(request.at("bodySize").get<std::size_t>(), 'x');
  return bodies;
}

double postAll(Service& s, const std::vector<std::string>& bodies, benchmark::State& state) {
  bench::BareConnection bare = s.bare();
  return bench::millisecondsOf([&] {
    for (const std::string& body : bodies)
      if (bare.post(s.echo, body) != 200) state.SkipWithError("the echo failed");
  });
}

// The push's batches as the pushing device sent them: each line of `ids` names one batch's
// mutations, whose text the library holds in its shadow of every accepted entity. Each body is
// built as the transport builds its own.
std::vector<std::string> pushedBodies(const AppPaths& paths, const fs::path& ids) {
  std::unordered_map<std::string, nlohmann::ordered_json> sent;
  AppDatabase(paths.databaseURL()).read([&](Connection& c) {
    auto rows = c.prepare("SELECT wireEntity FROM sync_shadow");
    while (rows.step()) {
      SyncEntity entity = SyncEntity::fromWire(rows.columnBytes(0));
      sent.emplace(entity.mutation.mutationId, entity.mutation.toJSON());
    }
  });
  std::vector<std::string> bodies;
  std::ifstream in(ids);
  for (std::string line; std::getline(in, line);) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::istringstream batch(line);
    for (std::string id; std::getline(batch, id, ',');) list.push_back(sent.at(id));
    bodies.push_back(bench::pushBody(std::move(list)));
  }
  return bodies;
}

// The same push requests sent bare to the storing route, as a device of a new account, so that
// the service takes every mutation as new: the time of the requests alone, in ms.
double pushAllBare(Service& s, const std::vector<std::string>& bodies, std::size_t mutations,
                   const fs::path& root, benchmark::State& state) {
  test::EngineAccount account(s.service);
  const test::DeviceSpec device = account.join(root);
  const bench::BarePushTimes times = bench::pushBare(
      s.service.url(), fileText(s.ready.at("caFile").get<std::string>()), device.signingSeed,
      nlohmann::json::parse(device.credentials).at("accessToken").get<std::string>(), bodies);
  if (times.failedRequests > 0 || times.accepted != mutations)
    state.SkipWithError("the service did not take the bare push");
  double seconds = 0;
  for (const double each : times.seconds) seconds += each;
  return seconds * 1000.0;
}

void reportGoals(benchmark::State& state, const std::vector<double>& path,
                 const std::vector<double>& limit, const std::vector<double>& memory,
                 std::size_t notes) {
  bench::report(state, path, limit, notes);
  state.counters["ratio_goal"] = kRatioGoal;
  state.counters["rss_peak_median_mb"] = bench::quantile(memory, 0.5);
  state.counters["rss_peak_max_mb"] = bench::quantile(memory, 1.0);
  state.counters["rss_goal_mb"] = kMemoryGoalMB;
  state.counters["notes_per_s"] = double(notes) / (bench::quantile(path, 0.5) / 1000.0);
}

void BM_SyncScaleFirstPush(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  Service s;
  bench::LargeLibrary::cachedFile(notes);
  std::vector<double> path, limit, echo, memory, runs;
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      bench::BenchFolder folder("kivo-bench-sync-push");
      const AppPaths paths{folder.path() / "Library"};
      const fs::path ids = folder.path() / "pushed";
      placeLibrary(paths, notes, true);
      test::EngineAccount account(s.service);
      const test::DeviceSpec device = account.join(paths.root);
      const std::int64_t seq = s.service.lastRequest();
      releaseFreedHeap();
      const auto figures = bench::inChild([&]() -> std::vector<double> {
        // Each batch's mutation ids, a line each, for the bare push to send the same batches.
        std::ofstream batches(ids);
        SyncingLibrary library(paths, device, s.service);
        library.transport->atPush = [&](const std::vector<SyncMutation>& batch) {
          for (std::size_t i = 0; i < batch.size(); ++i)
            batches << (i == 0 ? "" : ",") << batch[i].mutationId;
          batches << '\n' << std::flush;
        };
        std::int64_t uploaded = 0;
        int count = 0;
        SyncRunSummary summary;
        const double ms = bench::millisecondsOf([&] {
          SyncQueue(library.environment->database()).enable(device.accountId);
          do {
            summary = library.run();
            uploaded += summary.uploaded;
          } while (++count < kMaxRuns && summary.pendingUploads > 0 && summary.uploaded > 0);
        });
        return {ms, peakResidentMB(), double(count), double(uploaded),
                double(summary.pendingUploads)};
      });
      if (!figures || (*figures)[4] != 0) {
        state.SkipWithError("the push did not finish");
        return;
      }
      path.push_back((*figures)[0]);
      memory.push_back((*figures)[1]);
      runs.push_back((*figures)[2]);
      sent = static_cast<std::int64_t>((*figures)[3]);
      const std::vector<std::string> bodies = pushedBodies(paths, ids);
      limit.push_back(
          pushAllBare(s, bodies, static_cast<std::size_t>(sent), folder.path() / "Bare", state));
      echo.push_back(postAll(s, requestBodies(s, seq, device.deviceId), state));
    }
  }
  reportGoals(state, path, limit, memory, notes);
  // The same requests' bodies answered by the echo route, which stores nothing: what the client
  // and the connection cost without the service's own work.
  state.counters["echo_median_ms"] = bench::quantile(echo, 0.5);
  state.counters["echo_ratio_median"] = bench::quantile(path, 0.5) / bench::quantile(echo, 0.5);
  state.counters["runs"] = bench::quantile(runs, 0.5);
  state.counters["uploaded"] = double(sent);
}
BENCHMARK(BM_SyncScaleFirstPush)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Pushes a copy of the generated library without its locked notes (a second computer would
// need the notes password to take them) to a new account, once; the pull samples read it.
struct PushedLibrary {
  PushedLibrary(Service& s, std::size_t notes)
      : folder("kivo-bench-sync-source"), paths{folder.path() / "Library"}, account(s.service) {
    placeLibrary(paths, notes, false);
    {
      AppDatabase db(paths.databaseURL());
      db.write([](Connection& c) {
        c.execute("DELETE FROM note WHERE isLocked = 1");
        c.execute("DELETE FROM crypto_envelope");
      });
    }
    test::EngineLibrary source(s.service, account.join(paths.root));
    for (int run = 0; run < kMaxRuns; ++run)
      if (source.engine->run().pendingUploads == 0) break;
    notesHeld = static_cast<std::size_t>(source.count("SELECT COUNT(*) FROM note"));
    listed = static_cast<std::size_t>(
        source.count("SELECT COUNT(*) FROM note WHERE location = 'notes'"));
  }
  bench::BenchFolder folder;
  AppPaths paths;
  test::EngineAccount account;
  std::size_t notesHeld = 0;
  std::size_t listed = 0;
};

// The pulled notes written into a new library by the indexer in one transaction, their texts
// read from the source library on the way.
double bulkInsert(const PushedLibrary& source) {
  bench::BenchFolder folder("kivo-bench-sync-insert");
  AppDatabase from(source.paths.databaseURL());
  AppDatabase into(folder.path() / "Morvelin.sqlite");
  return bench::millisecondsOf([&] {
    into.write([&](Connection& c) {
      from.read([&](Connection& r) {
        auto rows = r.prepare("SELECT id, text, createdAt, modifiedAt FROM note");
        while (rows.step()) {
          const std::string id = rows.columnText(0);
          const std::string text = rows.columnText(1);
          const Timestamp created = rows.column<Timestamp>("createdAt");
          const Timestamp modified = rows.column<Timestamp>("modifiedAt");
          c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id,
                    text, created, modified);
          NoteIndexer::index(id, text, c, modified);
        }
      });
    });
  });
}

// The answers' bytes received bare: each page's size as a scripted answer of the echo route,
// and one more bare request for each acknowledgement.
double receiveBare(Service& s, const std::vector<double>& pages, benchmark::State& state) {
  for (const double bytes : pages)
    s.service.control("POST", "/test/script",
                      {{"path", "/test/echo"},
                       {"count", 1},
                       {"answer",
                        {{"status", 200},
                         {"body", nlohmann::json::object()},
                         {"size", static_cast<std::int64_t>(bytes)}}}});
  bench::BareConnection bare = s.bare();
  const double ms = bench::millisecondsOf([&] {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (bare.post(s.echo, "") != 200) state.SkipWithError("the echo failed");
      if (bare.post(s.echo, "{\"cursor\":1}") != 200) state.SkipWithError("the echo failed");
    }
  });
  return ms;
}

void BM_SyncScaleSecondComputerPull(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  Service s;
  const PushedLibrary source(s, notes);
  std::vector<double> path, limit, memory;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      bench::BenchFolder folder("kivo-bench-sync-pull");
      test::EngineAccount account(s.service, source.account.accountId, source.account.vaultKey);
      const test::DeviceSpec device = account.join(folder.path() / "Library");
      releaseFreedHeap();
      const auto figures = bench::inChildSeries([&]() -> std::vector<std::vector<double>> {
        // The bytes of each pull answer, as its JSON.
        std::vector<double> pageBytes;
        SyncingLibrary library(AppPaths{device.root}, device, s.service);
        library.transport->atAck = [&](std::int64_t, const SyncPullResult& page) {
          pageBytes.push_back(static_cast<double>(page.toJSON().dump().size()));
        };
        SyncQueue(library.environment->database()).enable(device.accountId);
        const std::size_t own = library.window->items().size();
        SyncRunSummary summary;
        int count = 0;
        bool listed = false;
        const double ms = bench::millisecondsOf([&] {
          do summary = library.run();
          while (++count < kMaxRuns && summary.pendingDownloads > 0 &&
                 (summary.applied > 0 || summary.downloaded > 0));
          listed = library.windowLists(own + source.listed);
        });
        const std::int64_t held = library.environment->database().read([](Connection& c) {
          return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note").value_or(0);
        });
        return {{ms, peakResidentMB(), double(count), double(held),
                 double(summary.pendingDownloads), listed ? 1.0 : 0.0},
                pageBytes};
      });
      if (!figures || figures->size() != 2 || (*figures)[0][4] != 0 || (*figures)[0][5] == 0) {
        state.SkipWithError("the pull did not finish");
        return;
      }
      const std::vector<double>& f = (*figures)[0];
      path.push_back(f[0]);
      memory.push_back(f[1]);
      state.counters["runs"] = f[2];
      state.counters["notes_held"] = f[3];
      const double received = receiveBare(s, (*figures)[1], state);
      const double written = bulkInsert(source);
      limit.push_back(received + written);
      state.counters["limit_receive_ms"] = received;
      state.counters["limit_insert_ms"] = written;
    }
  }
  reportGoals(state, path, limit, memory, source.notesHeld);
}
BENCHMARK(BM_SyncScaleSecondComputerPull)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
