// The application itself syncing a large library through the local sync service, watched from
// outside as a system monitor shows it: a kivonotes-app process (off screen, its keyring on a
// private bus) makes the first sync of the generated library of N notes until every note has
// gone up, then a kivonotes-app process of a second device of the same account pulls them into
// an empty library until it holds every note. Each process's resident memory (VmRSS of
// /proc/<pid>/status, what a system monitor shows) is read every 50 ms, with its anonymous part
// (RssAnon; the rest is mapped files, mostly shared libraries); its limit is the same process's
// resident memory once launched on an empty library, measured in the same run. The editor page's
// renderer and the web engine's other helpers (QtWebEngineProcess) are processes of their own,
// listed apart by a system monitor too, and not counted.
// Goal: the peak at most 300 MB at 100,000 notes, on both sides.
// (--benchmark_filter=AppSyncMemory; AppSyncMemory/10000/ for the smaller library alone)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "app/sync/sync_service_account.h"
#include "app_process.h"
#include "bare_push.h"
#include "db/app_database.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "large_library.h"
#include "paired_samples.h"
#include "server/routes/sessions.h"
#include "server/storage/pg_connection.h"
#include "server/storage/private_cluster.h"
#include "server/storage/server_store.h"
#include "server/server_test_support.h"
#include "store/note_rows.h"
#include "sync/own_sync_service.h"
#include "sync_app_launch.h"
#include "syncengine/engine_fixture.h"
#include "test_support/private_keyring.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kMemoryGoalMB = 300.0;

// A process's resident memory in MB, and the anonymous part of it (the rest is mapped files,
// mostly the shared libraries' pages), as /proc/<pid>/status tells them.
struct Resident {
  double total = 0;
  double anonymous = 0;
};

std::optional<Resident> resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::optional<double> total, anonymous;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) total = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("RssAnon:")) anonymous = std::stod(line.substr(8)) / 1024.0;
  }
  if (!total || !anonymous) return std::nullopt;
  return Resident{*total, *anonymous};
}

// The launches' folders and variables, the service's address in every build's defaults, and
// the keyring on a private bus, made before anything here talks to a session bus.
struct Place {
  Place() : folder("kivo-bench-app-sync-memory") {
    ready = bench::prepareSyncingLaunches(folder.folder.path(), keyring);
  }
  ~Place() { test::forgetLocalSyncService(); }

  fs::path library(const std::string& name) const {
    const fs::path root = folder.folder.path() / name;
    AppPaths{root}.createDirectories();
    return fs::canonical(root);
  }

  test::OwnSyncService own{"kivo-app-sync-memory-bench"};
  test::SyncTestService service;
  bench::LaunchFolder folder;
  const test::PrivateKeyring& keyring = bench::programKeyring();
  nlohmann::json ready;
};

// The account's keys, kept in the first device's store and on the service; a later device of
// the account gets the same keys in its own store.
struct Account {
  std::string accountId;
  AccountKeys keys;
  AccountKeyEnvelope envelope;
};

Account firstDevice(test::SyncTestService& service, KeyringSyncStore& store) {
  const test::SyncTestService::Device device = test::joinAccount(service, store);
  AccountKeys keys = AccountKeys::generate(device.accountId);
  const RecoveryKey recovery = RecoveryKey::generate();
  AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);
  store.saveAccount(keys, envelope, std::nullopt);
  test::transportOf(service, store).storeKeyBundle(envelope, 0);
  return {device.accountId, std::move(keys), std::move(envelope)};
}

void laterDevice(test::SyncTestService& service, KeyringSyncStore& store, const Account& account) {
  test::joinAccount(service, store, account.accountId);
  store.saveAccount(account.keys, account.envelope, std::nullopt);
}

// Asked of the running application's library from outside, read only; false while it cannot be
// read.
bool holds(const fs::path& library, const char* sql) {
  sqlite3* db = nullptr;
  bool answer = false;
  if (sqlite3_open_v2(AppPaths{library}.databaseURL().c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      answer = sqlite3_column_int64(statement, 0) == 1;
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

// What one run of the application showed: its resident peaks, and the seconds from its start
// until it settled and until its log first held the awaited line.
struct Run {
  Resident peak;
  double settledSeconds = 0;
  std::optional<double> markSeconds;
};

// Runs the application on `library` until `settled` holds (asked every `checkEvery`) or
// `limit` passes, reading its resident memory, and its log for `mark`, every 50 ms; none when it
// did not settle.
std::optional<Run> runWhile(const fs::path& library, const std::function<bool()>& settled,
                            std::chrono::seconds limit,
                            std::chrono::milliseconds checkEvery = 1000ms,
                            const std::string& mark = {}) {
  const fs::path log = AppPaths{library}.logsURL() / "kivonotes-app.log";
  std::uintmax_t logRead = fs::exists(log) ? fs::file_size(log) : 0;
  const auto launched = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  };
  test::AppProcess app({"--data-dir", library.string()});
  if (!app.started()) return std::nullopt;
  Run run;
  bool done = false;
  const auto end = launched + limit;
  auto nextCheck = launched + checkEvery;
  while (std::chrono::steady_clock::now() < end) {
    const std::optional<Resident> now = resident(app.pid());
    if (!now) break;
    run.peak.total = std::max(run.peak.total, now->total);
    run.peak.anonymous = std::max(run.peak.anonymous, now->anonymous);
    if (!mark.empty() && !run.markSeconds && fs::exists(log)) {
      // Read on from a little before the end, so that a line written in two pieces is seen.
      const std::uintmax_t from = logRead > mark.size() ? logRead - mark.size() : 0;
      std::ifstream in(log, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(from));
      const std::string added(std::istreambuf_iterator<char>(in), {});
      logRead = from + added.size();
      if (added.find(mark) != std::string::npos) run.markSeconds = since();
    }
    if (std::chrono::steady_clock::now() >= nextCheck) {
      nextCheck += checkEvery;
      if (settled()) {
        run.settledSeconds = since();
        done = true;
        break;
      }
    }
    std::this_thread::sleep_for(checkEvery < 50ms ? checkEvery : 50ms);
  }
  ::kill(app.pid(), SIGTERM);
  if (app.wait(30s) == -2) {
    ::kill(app.pid(), SIGKILL);
    app.wait();
  }
  if (!done) return std::nullopt;
  return run;
}

// The generated library of `notes` notes at `library`, without its locked notes, which would
// ask for the notes password; how many notes it keeps.
std::int64_t placePushingLibrary(const fs::path& library, std::size_t notes) {
  fs::copy_file(bench::LargeLibrary::cachedFile(notes), AppPaths{library}.databaseURL(),
                fs::copy_options::overwrite_existing);
  AppDatabase db(AppPaths{library}.databaseURL());
  return db.write([](Connection& c) {
    c.execute("DELETE FROM note WHERE isLocked = 1");
    c.execute("DELETE FROM crypto_envelope");
    return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note").value_or(0);
  });
}

// Sent: sync is on and nothing waits to go out.
bool pushedAll(const fs::path& library) {
  return holds(library,
               "SELECT EXISTS(SELECT 1 FROM sync_control WHERE enabled=1) AND "
               "(SELECT COUNT(*) FROM sync_outbox)+(SELECT COUNT(*) FROM sync_dirty "
               "WHERE NOT (entityType='attachment' AND setAsideGeneration IS "
               "generation))=0");
}

void BM_AppSyncMemory(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  Place place;
  Resident pushPeak, pullPeak, idlePeak;
  for (auto _ : state) {
    const fs::path pushing = place.library("Pushing");
    const std::int64_t kept = placePushingLibrary(pushing, notes);
    const Account account = firstDevice(place.service, *test::keyringStoreOf(pushing));
    const auto pushed = runWhile(
        pushing, [&] { return pushedAll(pushing); }, std::chrono::hours(1));
    if (!pushed) return state.SkipWithError("the push did not finish");
    pushPeak = pushed->peak;

    const fs::path pulling = place.library("Pulling");
    laterDevice(place.service, *test::keyringStoreOf(pulling), account);
    const std::string pulled_sql = "SELECT COUNT(*)>=" + std::to_string(kept) + " FROM note";
    const auto pulled = runWhile(
        pulling, [&] { return holds(pulling, pulled_sql.c_str()); }, std::chrono::hours(1));
    if (!pulled) return state.SkipWithError("the pull did not finish");
    pullPeak = pulled->peak;

    // The same application on an empty library that is not signed in, for ten seconds.
    const fs::path empty = place.library("Empty");
    const auto start = std::chrono::steady_clock::now();
    const auto idle = runWhile(
        empty, [&] { return std::chrono::steady_clock::now() - start > 10s; }, 60s);
    idlePeak = idle ? idle->peak : Resident{};
  }
  state.counters["push_rss_peak_mb"] = pushPeak.total;
  state.counters["pull_rss_peak_mb"] = pullPeak.total;
  state.counters["idle_rss_peak_mb"] = idlePeak.total;
  state.counters["push_anon_peak_mb"] = pushPeak.anonymous;
  state.counters["pull_anon_peak_mb"] = pullPeak.anonymous;
  state.counters["idle_anon_peak_mb"] = idlePeak.anonymous;
  state.counters["push_idle_ratio"] = pushPeak.total / idlePeak.total;
  state.counters["pull_idle_ratio"] = pullPeak.total / idlePeak.total;
  state.counters["rss_goal_mb"] = kMemoryGoalMB;
  state.counters["push_goal_ratio"] = pushPeak.total / kMemoryGoalMB;
  state.counters["pull_goal_ratio"] = pullPeak.total / kMemoryGoalMB;
}
BENCHMARK(BM_AppSyncMemory)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kSecond)->Iterations(1);

// The first sync of a library too large to push here in full (a million small notes, written
// straight into its database): the application launched on it with sync on, until its first
// push reaches the service, which only follows the backup it saves first. Reports how long that
// took, the resident peak until then, and the backup the library then holds; a staged package
// folder still in Backups/ at that point is an error. Goal: the first push within the hour, the
// peak at most 300 MB. (--benchmark_filter=AppFirstSyncStarts)
void BM_AppFirstSyncStarts(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  Place place;
  Resident peak;
  double firstPushSeconds = 0, backupMB = 0;
  for (auto _ : state) {
    const fs::path pushing = place.library("Pushing");
    {
      AppDatabase db(AppPaths{pushing}.databaseURL());
      constexpr std::size_t kBatch = 5'000;
      const auto now = std::chrono::system_clock::now();
      for (std::size_t start = 0; start < notes; start += kBatch) {
        db.write([&](Connection& c) {
          for (std::size_t i = start; i < std::min(start + kBatch, notes); ++i)
            NoteRows::insertNote(c, std::nullopt, "Note " + std::to_string(i), now);
        });
      }
    }
    std::fprintf(stderr, "%zu notes written\n", notes);
    firstDevice(place.service, *test::keyringStoreOf(pushing));
    const std::int64_t before = place.service.lastRequest();
    const auto launched = std::chrono::steady_clock::now();
    const auto started = runWhile(
        pushing, [&] { return !place.service.requestsTo(before, "/v1/sync/push").empty(); },
        std::chrono::hours(1));
    if (!started) return state.SkipWithError("no push reached the service within the hour");
    firstPushSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
    peak = started->peak;
    for (const auto& entry : fs::directory_iterator(AppPaths{pushing}.backupsURL())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".snapshot-"))
        return state.SkipWithError("a staged package folder was left in Backups");
      if (entry.is_regular_file())
        backupMB = std::max(backupMB, static_cast<double>(entry.file_size()) / 1e6);
    }
    if (backupMB == 0) return state.SkipWithError("the first push came before any backup");
    std::fprintf(stderr, "first push after %.0f s, resident peak %.0f MB\n", firstPushSeconds,
                 peak.total);
  }
  state.counters["first_push_s"] = firstPushSeconds;
  state.counters["rss_peak_mb"] = peak.total;
  state.counters["anon_peak_mb"] = peak.anonymous;
  state.counters["backup_mb"] = backupMB;
  state.counters["rss_goal_mb"] = kMemoryGoalMB;
  state.counters["goal_ratio"] = peak.total / kMemoryGoalMB;
}
BENCHMARK(BM_AppFirstSyncStarts)
    ->Arg(25'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Where a first sync from launch goes: the account and device the launched library holds, and
// a device of a new account for the bare push, with its signing seed (base64url) and bearer.
struct SyncTarget {
  std::string url;
  std::string ca;
  std::function<void(KeyringSyncStore&)> firstDevice;
  std::function<std::pair<std::string, std::string>()> bareDevice;
};

SyncTarget localService(Place& place) {
  std::ifstream caFile(place.ready.at("caFile").get<std::string>(), std::ios::binary);
  return {place.service.url(), std::string(std::istreambuf_iterator<char>(caFile), {}),
          [&place](KeyringSyncStore& store) { firstDevice(place.service, store); },
          [&place, bares = 0]() mutable {
            test::EngineAccount bare(place.service);
            const test::DeviceSpec device = bare.join(place.library("Bare" + std::to_string(bares++)));
            return std::pair{
                device.signingSeed,
                nlohmann::json::parse(device.credentials).at("accessToken").get<std::string>()};
          }};
}

// The real server on a PostgreSQL cluster of its own (in its data folder), the launches pointed
// at it: the server hands out blob addresses at its own origin, so no object store is named.
// Accounts and devices are made in its database directly, as a sign-in would leave them.
struct RealServer {
  explicit RealServer(const fs::path& folder)
      : server(KIVO_SERVER_BINARY, folder / "server"),
        conninfo(PrivateCluster(folder / "server" / "postgres", PrivateCluster::defaultBinDir())
                     .conninfo()),
        caFile(server.ready().at("caFile").get<std::string>()) {
    ::setenv("KIVONOTES_SYNC_TEST_CA", caFile.c_str(), 1);
    ::unsetenv("KIVONOTES_SYNC_TEST_CONNECT_TO");
    for (const AppIdentity::Value identity : AppIdentity::allCases) {
      UserDefaults defaults(folder / "XDG_CONFIG_HOME" / "kivonotes",
                            AppIdentity(identity).bundleIdentifier());
      defaults.set("SyncServiceURL", server.publicUrl());
      defaults.remove("SyncObjectStorageHostSuffix");
    }
  }

  SyncTarget target() {
    return {server.url(), test::readTextFile(caFile),
            [this](KeyringSyncStore& store) {
              const SyncDeviceIdentity identity = store.identity();
              PgConnection connection(conninfo);
              const std::string accountId = test::newAccount(connection);
              PgTransaction tx(connection);
              ServerStore rows(tx);
              rows.putDevice(accountId,
                             StoredDevice{identity.id,
                                          SyncWire::base64URLEncode(identity.signingKey.publicKey()),
                                          SyncWire::base64URLEncode(identity.transferKey.publicKey()),
                                          "AA", 0, 0, std::nullopt, 0},
                             test::nowMilliseconds());
              const nlohmann::ordered_json credentials = issueSession(
                  rows, SessionLifetimes{}, accountId, identity.id, test::nowMilliseconds());
              tx.commit();
              store.saveCredentials(
                  SyncCredentials::fromJSON(nlohmann::json::parse(credentials.dump())));
              AccountKeys keys = AccountKeys::generate(accountId);
              const AccountKeyEnvelope envelope = keys.makeEnvelope(RecoveryKey::generate());
              store.saveAccount(keys, envelope, std::nullopt);
              HttpsClientOptions options;
              options.extraTrustedCertificatesPEM = test::readTextFile(caFile);
              HTTPSyncTransport(server.url(), identity.signingKey,
                                test::keyringStoreOf(store.nameSpace()), options)
                  .storeKeyBundle(envelope, 0);
            },
            [this] {
              const SymmetricKey seed = SymmetricKey::random();
              PgConnection connection(conninfo);
              const std::string accountId = test::newAccount(connection);
              PgTransaction tx(connection);
              ServerStore rows(tx);
              const SyncCredentials credentials = test::registerDevice(
                  rows, accountId, "bare-" + newUUIDv7(std::chrono::system_clock::now()), seed);
              tx.commit();
              return std::pair{SyncWire::base64URLEncode(seed.bytes()), credentials.accessToken};
            }};
  }

  test::ServerProcess server;
  std::string conninfo;
  std::string caFile;
};

// The application's first sync of the generated library of N notes from its launch: timed
// from the sync controller's start of the first sync (its log line) until every note has gone
// up, the backup before the first sync and the launch's daily snapshot included; against the
// same mutations, in the engine's batches, sent bare to the same storing route as a device of a
// new account on one kept-alive connection, each signed before it is timed, after each launch.
// Goal: at most 2.5 times the bare push. Each sample's time and the application's resident peak
// go to standard error as it ends; the peaks' median and largest are reported.
void firstSyncFromLaunch(benchmark::State& state, Place& place, const SyncTarget& target) {
  constexpr double kRatioGoal = 2.5;
  const auto notes = static_cast<std::size_t>(state.range(0));
  std::vector<double> path, launch, limit, peak;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const fs::path pushing = place.library("Pushing" + std::to_string(sample));
      placePushingLibrary(pushing, notes);
      target.firstDevice(*test::keyringStoreOf(pushing));
      const auto run = runWhile(
          pushing, [&] { return pushedAll(pushing); }, std::chrono::hours(1), 100ms,
          "the first sync begins");
      if (!run || !run->markSeconds)
        return state.SkipWithError("the first sync did not begin or finish");
      path.push_back((run->settledSeconds - *run->markSeconds) * 1000.0);
      launch.push_back(run->settledSeconds * 1000.0);
      peak.push_back(run->peak.total);
      std::fprintf(stderr,
                   "%zu notes sent %.1f s after the first sync began, resident peak %.0f MB\n",
                   notes, run->settledSeconds - *run->markSeconds, run->peak.total);

      const std::vector<std::string> bodies =
          bench::acceptedPushBodies(AppPaths{pushing}.databaseURL());
      const auto [seed, token] = target.bareDevice();
      const bench::BarePushTimes times = bench::pushBare(target.url, target.ca, seed, token, bodies);
      if (times.failedRequests > 0) return state.SkipWithError("the bare push failed");
      double seconds = 0;
      for (const double each : times.seconds) seconds += each;
      limit.push_back(seconds * 1000.0);
      state.counters["requests"] = static_cast<double>(bodies.size());
      state.counters["accepted"] = static_cast<double>(times.accepted);
      // A large library, its backups and its snapshot take gigabytes: gone before the next.
      fs::remove_all(pushing);
    }
  }
  bench::report(state, path, limit, notes);
  state.counters["ratio_goal"] = kRatioGoal;
  state.counters["from_launch_median_ms"] = bench::quantile(launch, 0.5);
  state.counters["from_launch_ratio_median"] =
      bench::quantile(launch, 0.5) / bench::quantile(limit, 0.5);
  state.counters["rss_peak_max_mb"] = bench::quantile(peak, 1.0);
  state.counters["rss_peak_median_mb"] = bench::quantile(peak, 0.5);
}

// Through the local sync service of the tests. (--benchmark_filter=AppFirstSyncFromLaunch/)
void BM_AppFirstSyncFromLaunch(benchmark::State& state) {
  Place place;
  firstSyncFromLaunch(state, place, localService(place));
}
BENCHMARK(BM_AppFirstSyncFromLaunch)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Through the real server on its own PostgreSQL. (--benchmark_filter=AppFirstSyncFromLaunchServer)
void BM_AppFirstSyncFromLaunchServer(benchmark::State& state) {
  Place place;
  RealServer server(place.folder.folder.path());
  firstSyncFromLaunch(state, place, server.target());
}
BENCHMARK(BM_AppFirstSyncFromLaunchServer)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace kivo
