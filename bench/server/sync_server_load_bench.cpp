// The sync server under load: 200 simulated devices (100 accounts of two) push and pull
// concurrently against one server process on loopback for a bounded time, each through the
// project's own client (HTTPSyncTransport: kept-alive TLS connections, a signature and the
// answer's checks per request), beside the same server's bare echo route as the floor; then the
// same load spread over two server processes on one database. Every device makes its connection
// before a phase's clock starts, so that its handshake is not counted in the tail, and a phase
// counts what starts after its first half second, when the devices, which start at one instant,
// are out of step.
//
// Reports requests per second, p50 and p99 of each kind, and errors, and what the database did
// meanwhile (its WAL flushes, and what its connections waited for), and how busy the server
// processes' processors were. Goals: p99 of a push at most 1.5 times its floor (the echo's p99,
// two Ed25519 verifications and the p99 of a durable commit of one 1 KB row from as many clients
// on the same cluster, each measured in the same run), no errors, and 1.5 times the throughput with
// the second process where the database is not the bottleneck. The server processes, the
// benchmark's own PostgreSQL cluster and the load run on three disjoint sets of processors (the
// affinity is set before each starts, as taskset would; the cluster's backends inherit their
// postmaster's); for the second process each server keeps a set of its own, as a second machine
// would add processors. Beside each phase it prints the processors each of them kept busy (from
// /proc) and what the database's statements cost (pg_stat_statements, preloaded in this benchmark's
// cluster only), and it names the bottleneck: the WAL's flush, or the database's, the servers' or
// the load's processors, or the machine's other work. Each measurement runs with durable commits,
// then again with this benchmark's own cluster set not to wait for the WAL's flush at a commit
// (never a server default): the difference is what the disk's sync costs, and the benchmark says
// which resource is the bottleneck in each. The cluster's WAL files are made before the phases, as
// a running server's checkpoints recycle them. The health probe's quiet figure is measured on its
// own, beside no phase.
//
// Then the data at scale, each from outside the server process: a new device's first pull of
// an account of large notes (the server's peak resident memory above its idle one, goal 200 MB;
// eight such pulls at once, goal 600 MB), and the database's growth after many edits of many
// notes against the ciphertext it holds (the texts as pushed, base64): compacted, goal 1.3×, and
// as it grew before any compaction, goal 3×.
//
// Then the front under attack, from outside the process: idle TCP connections and TLS clients
// that send a header byte every 10 s while the devices sync and a health probe asks GET
// /v1/server (the one phase meant to run the probe beside the devices); goals: health p99 at most
// 50 ms, push p99 at most 2 times its value without the attackers (measured just before them). Last
// the server's memory: a 200 MB header line, a 1 GB chunked body and 10,000 mutated requests; goal:
// its resident set never 100 MB above what it was idle.
//
//   kivo_server_bench [devices] [seconds] [idle] [slow] [mutated] [pull notes] [edited notes]
//                     [edits] [note bytes]
//        (default 200 devices, 6 seconds a phase, 10,000 idle connections, 1,000 slow clients,
//         10,000 mutated requests, 2,000 notes of 256 KiB, 1,000 notes of 48 KiB edited 40 times;
//         a phase or part given none of its count, the attack given neither kind of attacker, is
//         left out)
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "foundation/uuid_v7.h"
#include "front_attack.h"
#include "http/https_client.h"
#include "server/routes/sessions.h"
#include "server/server_test_support.h"
#include "server/storage/private_cluster.h"
#include "server/storage/server_schema.h"
#include "server/storage/server_store.h"
#include "server_bench_figures.h"
#include "sync/http_sync_transport.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

using namespace kivo;
using Steady = std::chrono::steady_clock;

namespace {

using namespace server_bench;

class HeldCredentials final : public SyncCredentialStore {
 public:
  explicit HeldCredentials(SyncCredentials credentials) : credentials_(std::move(credentials)) {}
  std::optional<SyncCredentials> loadCredentials() override {
    std::lock_guard lock(mutex_);
    return credentials_;
  }
  void saveCredentials(const SyncCredentials& credentials) override {
    std::lock_guard lock(mutex_);
    credentials_ = credentials;
  }

 private:
  std::mutex mutex_;
  SyncCredentials credentials_;
};

struct Device {
  std::string accountId;
  SymmetricKey seed;
  SyncCredentials credentials;
};

std::vector<Device> makeDevices(const std::string& database, int count) {
  std::vector<Device> devices;
  PgConnection connection(database);
  PgTransaction tx(connection);
  ServerStore store(tx);
  std::string account;
  for (int i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      account = newUUIDv7(std::chrono::system_clock::now());
      store.createAccount(account, test::nowMilliseconds());
    }
    const SymmetricKey seed = SymmetricKey::random();
    devices.push_back(
        {account, seed, test::registerDevice(store, account, "bench-" + std::to_string(i), seed)});
  }
  tx.commit();
  return devices;
}

// Every device posts to the echo route for `seconds` (after the warm-up); `counting` is called
// as the counted part starts.
void floorPhase(const std::vector<std::string>& urls, int devices, const std::string& caPEM,
                double seconds, Samples& samples, const std::function<void()>& counting = {}) {
  std::vector<std::thread> threads;
  StartLine start(static_cast<std::size_t>(devices), seconds);
  for (int i = 0; i < devices; ++i) {
    threads.emplace_back([&, i] {
      HttpsClientOptions options;
      options.extraTrustedCertificatesPEM = caPEM;
      HttpsClient client(options);
      std::vector<double> mine;
      HttpsRequest request;
      request.url = urls[i % urls.size()] + "/echo";
      request.method = "POST";
      request.headers = {"Content-Type: application/json"};
      request.body = "{}";
      request.maxResponseBytes = 4096;
      try {
        client.perform(request);
      } catch (const std::exception&) {
        ++samples.errors;
      }
      const auto end = start.arrive();
      const auto counted = start.countedFrom();
      while (Steady::now() < end) {
        const auto start = Steady::now();
        try {
          if (client.perform(request).status != 200) ++samples.errors;
        } catch (const std::exception&) {
          ++samples.errors;
        }
        if (start >= counted) mine.push_back(msSince(start));
      }
      samples.add(samples.echo, mine);
    });
  }
  start.whenCounted(counting);
  for (std::thread& thread : threads) thread.join();
}

// The database's part of a push's floor: as many clients as devices each commit one row of 1 KB
// at a time for `seconds` (after the warm-up), durably, on connections of their own to the same
// cluster; the commits' times in milliseconds.
std::vector<double> commitPhase(const std::string& conninfo, int clients, double seconds) {
  PgConnection(conninfo).execScript(
      "CREATE TABLE IF NOT EXISTS bench_commit(id bigserial PRIMARY KEY, body text NOT NULL)");
  const std::string row(1024, 'x');
  std::mutex mutex;
  std::vector<double> times;
  std::vector<std::thread> threads;
  StartLine start(static_cast<std::size_t>(clients), seconds);
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      PgConnection connection(conninfo);
      std::vector<double> mine;
      const auto end = start.arrive();
      const auto counted = start.countedFrom();
      while (Steady::now() < end) {
        const auto began = Steady::now();
        connection.exec("INSERT INTO bench_commit(body) VALUES($1)", {row});
        if (began >= counted) mine.push_back(msSince(began));
      }
      std::lock_guard lock(mutex);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  start.whenCounted({});
  for (std::thread& thread : threads) thread.join();
  PgConnection(conninfo).execScript("DROP TABLE bench_commit");
  return times;
}

// What one Ed25519 verification takes on one thread, in milliseconds: the median of many.
double verificationMs() {
  const Ed25519PrivateKey key(SymmetricKey::random());
  const Ed25519PublicKey ready(key.publicKey());
  const std::string message(400, 'm');
  const std::string signature = key.sign(message);
  std::vector<double> times;
  for (int i = 0; i < 2000; ++i) {
    const auto began = Steady::now();
    if (!ready.verifies(message, signature)) return 0;
    times.push_back(msSince(began));
  }
  return percentile(times, 0.5);
}

// Every device pushes a change of its own entity, then pulls what is new, for `seconds` (after
// the warm-up); `counting` is called as the counted part starts.
void syncPhase(const std::vector<std::string>& urls, std::vector<Device>& devices,
               const std::string& caPEM, double seconds, Samples& samples,
               const std::function<void()>& counting = {}) {
  std::vector<std::thread> threads;
  StartLine startLine(devices.size(), seconds);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    threads.emplace_back([&, i] {
      Device& device = devices[i];
      HttpsClientOptions options;
      options.extraTrustedCertificatesPEM = caPEM;
      auto credentials = std::make_shared<HeldCredentials>(device.credentials);
      HTTPSyncTransport transport(urls[i % urls.size()], Ed25519PrivateKey(device.seed),
                                  credentials, options);
      const std::string entity = newUUIDv7(std::chrono::system_clock::now());
      std::int64_t revision = 0, cursor = 0;
      std::vector<double> pushes, pulls;
      const std::string payload = SyncWire::base64URLEncode(std::string(600, 's'));
      try {
        cursor = transport.pull(cursor).cursor;
      } catch (const std::exception& error) {
        if (samples.errors++ < 5) std::fprintf(stderr, "  error: %s\n", error.what());
      }
      const auto end = startLine.arrive();
      const auto counted = startLine.countedFrom();
      while (Steady::now() < end) {
        try {
          const SyncMutation mutation =
              SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                                 entity, revision, false, payload, std::nullopt, {});
          auto start = Steady::now();
          const SyncPushResult pushed = transport.push({mutation});
          const bool counts = start >= counted;
          if (counts) pushes.push_back(msSince(start));
          if (pushed.results.at(0).status == SyncMutationResult::Status::accepted)
            revision = pushed.results[0].entity->revision;
          else
            ++samples.errors;
          start = Steady::now();
          SyncPullResult page = transport.pull(cursor);
          if (counts) pulls.push_back(msSince(start));
          cursor = page.cursor;
        } catch (const std::exception& error) {
          if (samples.errors++ < 5) std::fprintf(stderr, "  error: %s\n", error.what());
        }
      }
      device.credentials = *credentials->loadCredentials();
      samples.add(samples.push, pushes);
      samples.add(samples.pull, pulls);
    });
  }
  startLine.whenCounted(counting);
  for (std::thread& thread : threads) thread.join();
}

std::string noise(std::size_t bytes, std::mt19937_64& generator) {
  std::string out(bytes, '\0');
  for (char& byte : out) byte = static_cast<char>(generator());
  return SyncWire::base64URLEncode(out);
}

// Notes of `bytes` of ciphertext each, stored straight in the account as pushes would leave them.
void storeNotes(const std::string& database, const std::string& accountId, int count,
                std::size_t bytes) {
  PgConnection connection(database);
  std::mt19937_64 generator(7);
  for (int done = 0; done < count;) {
    PgTransaction tx(connection);
    ServerStore store(tx);
    for (int i = 0; i < 50 && done < count; ++i, ++done) {
      const std::string entity = newUUIDv7(std::chrono::system_clock::now());
      const SyncMutation mutation =
          SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                             entity, 0, false, noise(bytes, generator), std::nullopt, {});
      const std::int64_t sequence = store.nextSequence(accountId);
      const SyncEntity made{mutation, 1, sequence, test::nowMilliseconds()};
      store.putEntity(accountId, "note", entity, {1, sequence, made.toJSON().dump()},
                      made.receivedAt);
    }
    tx.commit();
  }
}

// `count` devices of the account pull it whole at once from a new server process: its peak
// resident memory above its idle one.
double pullPeak(const std::filesystem::path& folder, const std::string& database,
                const std::string& accountId, int count, const char* name) {
  std::vector<Device> devices;
  {
    PgConnection connection(database);
    PgTransaction tx(connection);
    ServerStore store(tx);
    for (int i = 0; i < count; ++i) {
      const SymmetricKey seed = SymmetricKey::random();
      devices.push_back({accountId, seed,
                         test::registerDevice(store, accountId,
                                              std::string(name) + "-" + std::to_string(i), seed)});
    }
    tx.commit();
  }
  runOn(kServers);
  test::ServerProcess server(KIVO_SERVER_BINARY, folder / name, {"--database", database});
  runOn(kLoad);
  const int pid = serverPid(folder / name);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle = bench::residentMiB(pid);
  const std::string caPEM = test::readTextFile(folder / name / "tls" / "ca.pem");
  std::atomic<long> changes{0}, errors{0};
  std::vector<std::thread> threads;
  for (Device& device : devices)
    threads.emplace_back([&] {
      HttpsClientOptions options;
      options.extraTrustedCertificatesPEM = caPEM;
      HTTPSyncTransport transport(server.url(), Ed25519PrivateKey(device.seed),
                                  std::make_shared<HeldCredentials>(device.credentials), options);
      try {
        for (std::int64_t cursor = 0;;) {
          const SyncPullResult page = transport.pull(cursor);
          changes += static_cast<long>(page.changes.size());
          cursor = page.cursor;
          if (!page.hasMore) break;
        }
      } catch (const std::exception& error) {
        if (errors++ < 3) std::fprintf(stderr, "  error: %s\n", error.what());
      }
    });
  for (std::thread& thread : threads) thread.join();
  const double peak = bench::residentMiB(pid, "VmHWM:");
  std::printf("  %d at once: %ld changes, %ld errors; idle %.0f MB, peak %.0f MB, after %.0f MB\n",
              count, changes.load(), errors.load(), idle, peak, bench::residentMiB(pid));
  return peak - idle;
}

std::int64_t scalar(PgConnection& connection, const char* sql) {
  return connection.exec(sql).integer(0, 0);
}

// `notes` notes of one device edited `edits` times each through pushes of as many as fit: the
// database's
// growth and the entity and mutation tables' size against the ciphertext the notes hold.
void storagePhase(const std::filesystem::path& folder, const std::string& clusterDatabase,
                  int notes, int edits, std::size_t noteBytes) {
  // As many as a push's body takes.
  const std::size_t batchSize = std::clamp<std::size_t>(900'000 / (noteBytes * 4 / 3 + 300), 1, 50);
  // A database of its own, so that nothing of the phases before counts.
  std::string database = clusterDatabase;
  database.replace(database.find("dbname=kivosync"), 15, "dbname=kivo_storage");
  PgConnection(clusterDatabase).execScript("CREATE DATABASE kivo_storage");
  {
    PgConnection connection(database);
    ServerSchema::migrate(connection);
  }
  std::vector<Device> devices = makeDevices(database, 1);
  PgConnection connection(database);
  const auto tables = [&] {
    return scalar(connection,
                  "SELECT pg_total_relation_size('entity') + pg_total_relation_size('mutation')");
  };
  const std::int64_t before = scalar(connection, "SELECT pg_database_size(current_database())");
  const std::int64_t tablesBefore = tables();
  runOn(kServers);
  test::ServerProcess server(KIVO_SERVER_BINARY, folder / "storage", {"--database", database});
  runOn(kLoad);
  HttpsClientOptions options;
  options.extraTrustedCertificatesPEM = test::readTextFile(folder / "storage" / "tls" / "ca.pem");
  HTTPSyncTransport transport(server.url(), Ed25519PrivateKey(devices[0].seed),
                              std::make_shared<HeldCredentials>(devices[0].credentials), options);
  std::vector<std::string> ids;
  std::vector<std::int64_t> revisions(notes, 0);
  for (int i = 0; i < notes; ++i) ids.push_back(newUUIDv7(std::chrono::system_clock::now()));
  std::mt19937_64 generator(11);
  std::int64_t ciphertext = 0;
  long errors = 0;
  for (int edit = 0; edit < edits; ++edit) {
    for (std::size_t first = 0; first < ids.size(); first += batchSize) {
      std::vector<SyncMutation> batch;
      for (std::size_t i = first; i < std::min(ids.size(), first + batchSize); ++i)
        batch.push_back(SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()),
                                           SyncEntityType::note, ids[i], revisions[i], false,
                                           noise(noteBytes, generator), std::nullopt, {}));
      try {
        const SyncPushResult pushed = transport.push(batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (pushed.results[i].status != SyncMutationResult::Status::accepted) {
            ++errors;
            continue;
          }
          revisions[first + i] = pushed.results[i].entity->revision;
          if (edit == edits - 1)
            ciphertext += static_cast<std::int64_t>(batch[i].ciphertext->size());
        }
      } catch (const std::exception& error) {
        if (errors++ < 3) std::fprintf(stderr, "  error: %s\n", error.what());
      }
    }
  }
  const double grown = scalar(connection, "SELECT pg_database_size(current_database())") - before;
  const double kept = tables() - tablesBefore;
  // What the rows hold without the old versions that wait for a vacuum.
  connection.exec("VACUUM FULL entity");
  connection.exec("VACUUM FULL mutation");
  const double compacted = tables() - tablesBefore;
  const double ciphertextMB = ciphertext / 1e6;
  std::printf(
      "  %d notes of %zu bytes edited %d times (%ld errors): ciphertext %.1f MB, database "
      "grew %.1f MB, entity and mutation %.1f MB (%.1f MB compacted)\n",
      notes, noteBytes, edits, errors, ciphertextMB, grown / 1e6, kept / 1e6, compacted / 1e6);
  std::printf("entity and mutation compacted / ciphertext: %.2f (goal at most 1.3)\n",
              compacted / ciphertext);
  std::printf(
      "database growth / ciphertext: %.2f (goal at most 3: the old versions the edits left "
      "before vacuum took them, what the disk must hold between compactions)\n",
      grown / ciphertext);
}

int portOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// GET /v1/server on a new connection every 20 ms until `end`.
std::vector<double> probeHealth(const std::string& url, const std::string& caPEM,
                                Steady::time_point end, std::atomic<long>& errors) {
  HttpsClientOptions options;
  options.extraTrustedCertificatesPEM = caPEM;
  std::vector<double> latencies;
  HttpsRequest request;
  request.url = url + "/v1/server";
  request.method = "GET";
  request.maxResponseBytes = 4096;
  while (Steady::now() < end) {
    const auto start = Steady::now();
    try {
      if (HttpsClient(options).perform(request).status != 200) ++errors;
    } catch (const std::exception&) {
      ++errors;
    }
    latencies.push_back(msSince(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return latencies;
}

void attackPhase(test::ServerProcess& server, const std::filesystem::path& dataDir,
                 std::vector<Device>& devices, const std::string& caPEM, double seconds,
                 int idleCount, int slowCount, const std::string& conninfo) {
  const int port = portOf(server.url());
  std::printf(
      "the front under attack: %d idle TCP connections, %d TLS clients sending a header "
      "byte every 10 s, %zu devices syncing, %.0f s:\n",
      idleCount, slowCount, devices.size(), seconds);
  // The push's p99 without the attackers is measured just before them, from the same state of
  // the database: the phases before leave a checkpoint running and the machine's other work
  // moves from minute to minute, which a figure from the first phase would count as the attack's.
  PgConnection(conninfo).execScript("CHECKPOINT");
  Samples quiet;
  syncPhase({server.url()}, devices, caPEM, seconds, quiet);
  report("push without attackers", quiet.push, seconds);
  const double idleMiB = bench::residentMiB(serverPid(dataDir));
  std::optional<bench::IdleConnections> idle(std::in_place, port, idleCount);
  std::optional<bench::SlowClients> slow(std::in_place, port, slowCount, std::chrono::seconds(10));
  std::printf("  attackers connected: %zu idle, %d slow; server RSS %.0f MiB (%.0f before)\n",
              idle->open(), slowCount, bench::residentMiB(serverPid(dataDir)), idleMiB);
  std::atomic<long> healthErrors{0};
  std::vector<double> health;
  // The probe asks over the part of the phase that counts.
  std::thread probe;
  Samples attacked;
  syncPhase({server.url()}, devices, caPEM, seconds, attacked, [&] {
    probe = std::thread([&] {
      health = probeHealth(server.url(), caPEM,
                           Steady::now() + std::chrono::milliseconds(long(seconds * 1000)),
                           healthErrors);
    });
  });
  probe.join();
  report("health under attack", health, seconds);
  report("push under attack", attacked.push, seconds);
  std::printf("  health p99: %.1f ms (goal at most 50), %ld failed (goal 0)\n",
              percentile(health, 0.99), healthErrors.load());
  std::printf("  push p99 under attack / without: %.2f (goal at most 2), %ld errors (goal 0)\n",
              percentile(attacked.push, 0.99) / percentile(quiet.push, 0.99),
              attacked.errors.load() + quiet.errors.load());
  std::printf("  slow clients cut at their deadline and back: %ld; idle ones opened again: %ld\n",
              slow->cut(), idle->reopened());
  // What the attackers' connections took is given back once they are gone (the server looks
  // every 5 s).
  const double attackedMiB = bench::residentMiB(serverPid(dataDir));
  slow.reset();
  idle.reset();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const double afterMiB = bench::residentMiB(serverPid(dataDir));
  std::printf(
      "  server RSS after the attackers left: %.0f MiB (%.0f under attack, %.0f before); "
      "above before / 50 MiB: %.2f (goal at most 1)\n",
      afterMiB, attackedMiB, idleMiB, (afterMiB - idleMiB) / 50);
}

// Runs `attack` while the server's resident set is sampled; the most it rose above `idle`.
template <typename Attack>
double peakAbove(int pid, double idle, Attack attack) {
  std::atomic<bool> done{false};
  double peak = idle;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, bench::residentMiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  attack();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  sampler.join();
  return std::max(peak, bench::residentMiB(pid)) - idle;
}

void memoryPhase(test::ServerProcess& server, const std::filesystem::path& dataDir, int mutated) {
  const int port = portOf(server.url());
  const int pid = serverPid(dataDir);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle = bench::residentMiB(pid);
  std::printf("the server's memory, %.0f MiB idle:\n", idle);
  std::size_t taken = 0;
  const double line = peakAbove(pid, idle, [&] {
    taken = bench::sendEndless(
        port, "GET /v1/server HTTP/1.1\r\nHost: localhost\r\nX-A: ", 200u << 20, 'a');
  });
  std::printf(
      "  a 200 MB header line: %.1f MiB above idle at most (goal under 100); %zu KiB of "
      "it taken before the server closed\n",
      line, taken / 1024);
  const double chunked = peakAbove(pid, idle, [&] {
    taken = bench::sendEndless(port,
                               "POST /v1/sync/push HTTP/1.1\r\nHost: localhost\r\n"
                               "Content-Type: application/json\r\nTransfer-Encoding: chunked"
                               "\r\n\r\n40000000\r\n",
                               1u << 30, 'x');
  });
  std::printf(
      "  a 1 GB chunked body: %.1f MiB above idle at most (goal under 100); %zu KiB of it "
      "taken before the server closed\n",
      chunked, taken / 1024);
  if (mutated > 0) {
    long answered = 0;
    const double mutations =
        peakAbove(pid, idle, [&] { answered = bench::sendMutated(port, mutated); });
    std::printf(
        "  %d mutated requests: %.1f MiB above idle at most (goal under 100); %ld "
        "answered at once, the rest cut at their head's deadline\n",
        mutated, mutations, answered);
  }
  std::printf("  after them: %.1f MiB above idle\n", bench::residentMiB(pid) - idle);
}

}  // namespace

int main(int argc, char** argv) {
  const int deviceCount = argc > 1 ? std::atoi(argv[1]) : 200;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 6;
  const int idleCount = argc > 3 ? std::atoi(argv[3]) : 10'000;
  const int slowCount = argc > 4 ? std::atoi(argv[4]) : 1'000;
  const int mutatedCount = argc > 5 ? std::atoi(argv[5]) : 10'000;
  const int pullNotes = argc > 6 ? std::atoi(argv[6]) : 2000;
  const int editedNotes = argc > 7 ? std::atoi(argv[7]) : 1000;
  const int edits = argc > 8 ? std::atoi(argv[8]) : 40;
  const std::size_t noteBytes = argc > 9 ? std::strtoul(argv[9], nullptr, 10) : 49'152;
  // Every attacker's connection is a descriptor of this process and of the server's.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // An attacker writes on connections the server has closed.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // PostgreSQL and the server refuse root: started as root the benchmark becomes "postgres".
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
        ::setuid(user->pw_uid) != 0) {
      std::fprintf(stderr, "kivo_server_bench: as root it runs as postgres, which it cannot\n");
      return 1;
    }
  }
  char pattern[] = "/tmp/kivo-server-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;
  int status = 0;
  {
    PrivateCluster cluster(folder / "postgres", PrivateCluster::defaultBinDir());
    const std::filesystem::path clusterData = folder / "postgres" / "data";
    try {
      // The cluster's postmaster, and so every backend it forks, on processors of its own.
      runOn(kDatabase);
      cluster.start();
      // This benchmark's own cluster counts what its statements cost (never a server default).
      const bool statementStats = std::filesystem::exists(
          PrivateCluster::defaultBinDir().parent_path() / "lib" / "pg_stat_statements.so");
      {
        // The floor's commits come from as many clients as devices, beside the servers' own.
        PgConnection connection(cluster.conninfo());
        connection.execScript("ALTER SYSTEM SET max_connections = " +
                              std::to_string(deviceCount + 200));
        if (statementStats)
          connection.execScript("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'");
      }
      cluster.stop();
      cluster.start();
      if (statementStats)
        PgConnection(cluster.conninfo()).execScript("CREATE EXTENSION pg_stat_statements");
      runOn(kLoad);
      {
        PgConnection connection(cluster.conninfo());
        ServerSchema::migrate(connection);
        // A server that has run a while writes its WAL into files its checkpoints recycled. In
        // a cluster made for this run each new 16 MB file would be made and zeroed at a commit,
        // holding up every commit behind it, a stall a running server does not have: 1 GB of WAL
        // is written first, and recycled (this benchmark's cluster only).
        connection.execScript("ALTER SYSTEM SET min_wal_size = '1GB'");
        connection.execScript("SELECT pg_reload_conf()");
        for (int i = 0; i < 1000; ++i)
          connection.execScript(
              "SELECT pg_logical_emit_message(false, 'warm', repeat('x', 1000000))");
        connection.execScript("CHECKPOINT");
      }
      std::vector<Device> devices = makeDevices(cluster.conninfo(), deviceCount);
      // Every device connects from 127.0.0.1, as a household behind one address never would.
      // The floor is the echo route, which a server answers only when asked.
      runOn(kServers);
      test::ServerProcess first(KIVO_SERVER_BINARY, folder / "first",
                                {"--database", cluster.conninfo(), "--connections-per-address",
                                 "1000", "--benchmark-echo"});
      runOn(kLoad);
      const std::filesystem::path tls = folder / "first" / "tls";
      const std::string caPEM = test::readTextFile(tls / "ca.pem");

      std::printf(
          "sync server load, %d devices in %d accounts, %.0f s a phase, one server "
          "process:\n",
          deviceCount, (deviceCount + 1) / 2, seconds);
      PgConnection settings(cluster.conninfo());
      // This benchmark's own cluster times its WAL flushes, so that it can tell what they took.
      settings.execScript("ALTER SYSTEM SET track_wal_io_timing = on");
      settings.execScript("SELECT pg_reload_conf()");
      Samples floor;
      const int firstPid = serverPid(folder / "first");
      double floorBefore = 0;
      floorPhase({first.url()}, deviceCount, caPEM, seconds, floor,
                 [&] { floorBefore = processorSeconds(firstPid); });
      report("echo (the floor)", floor.echo, seconds);
      // The server's processor seconds an echo.
      const double echoSeconds = (processorSeconds(firstPid) - floorBefore) /
                                 double(std::max<std::size_t>(1, floor.echo.size()));
      std::printf("  processor time an echo: server %.0f us\n", 1e6 * echoSeconds);
      // The rest of a push's floor, with the server idle: the database's commits at the same
      // number of clients, and the signature checks.
      const std::vector<double> commits = commitPhase(cluster.conninfo(), deviceCount, seconds);
      report("durable 1 KB commit", commits, seconds);
      const double verifyMs = verificationMs();
      std::printf("  one Ed25519 verification: %.3f ms\n", verifyMs);
      std::vector<int> serverPids = {firstPid};
      cpu_set_t serverSet = processors(kServers);
      // `atStart`: more of what is counted from the start of the counted part.
      const auto measured = [&](const std::vector<std::string>& urls, Samples& samples,
                                const char* name, const std::function<void()>& atStart = {}) {
        std::vector<double> before;
        double waitedBefore = 0, loadBefore = 0, databaseBefore = 0, databaseWaitedBefore = 0;
        std::optional<DatabaseWatch> watch;
        Steady::time_point start;
        // What the processors and the database did is counted over the same part as the
        // requests.
        syncPhase(urls, devices, caPEM, seconds, samples, [&] {
          for (std::size_t i = 0; i < urls.size(); ++i) {
            before.push_back(processorSeconds(serverPids[i]));
            waitedBefore += waitedSeconds(serverPids[i]);
          }
          loadBefore = processorSeconds(::getpid());
          databaseBefore = clusterSeconds(clusterData);
          databaseWaitedBefore = clusterSeconds(clusterData, true);
          watch.emplace(cluster.conninfo());
          if (atStart) atStart();
          start = Steady::now();
        });
        const double wall = msSince(start) / 1000;
        DatabaseFigures figures = watch->finish();
        const double databaseSeconds = clusterSeconds(clusterData) - databaseBefore;
        figures.databaseWaited = (clusterSeconds(clusterData, true) - databaseWaitedBefore) / wall;
        for (std::size_t i = 0; i < urls.size(); ++i)
          figures.serverWaited += waitedSeconds(serverPids[i]) / wall;
        figures.serverWaited -= waitedBefore / wall;
        const double loadSeconds = processorSeconds(::getpid()) - loadBefore;
        const cpu_set_t loadSet = processors(kLoad), databaseSet = processors(kDatabase);
        figures.loadBusy = loadSeconds / wall / CPU_COUNT(&loadSet);
        figures.databaseBusy = databaseSeconds / wall / CPU_COUNT(&databaseSet);
        figures.loadAverage = loadAverage();
        report("push", samples.push, seconds);
        report("pull", samples.pull, seconds);
        std::string used;
        double serverSeconds = 0;
        for (std::size_t i = 0; i < urls.size(); ++i) {
          const double taken = processorSeconds(serverPids[i]) - before[i];
          serverSeconds += taken;
          figures.serverBusy = std::max(figures.serverBusy, taken / wall / CPU_COUNT(&serverSet));
          char part[64];
          std::snprintf(part, sizeof part, "%s%.1f", i ? " and " : "", taken / wall);
          used += part;
        }
        std::printf(
            "  processors busy: server %s (of %d each), database %.1f (of %d), load "
            "generator %.1f (of %d); load average %.1f on %u processors\n",
            used.c_str(), CPU_COUNT(&serverSet), databaseSeconds / wall, CPU_COUNT(&databaseSet),
            loadSeconds / wall, CPU_COUNT(&loadSet), figures.loadAverage,
            std::thread::hardware_concurrency());
        // A push and the pull after it are one round of a device.
        const double rounds = double(std::max<std::size_t>(1, samples.push.size()));
        std::printf(
            "  processor time a push and its pull: server %.0f us, database %.0f us, load "
            "generator %.0f us\n",
            1e6 * serverSeconds / rounds, 1e6 * databaseSeconds / rounds,
            1e6 * loadSeconds / rounds);
        figures.roundRate = rounds / wall;
        figures.serverRoundSeconds = serverSeconds / rounds;
        figures.serverRounds =
            double(urls.size()) * CPU_COUNT(&serverSet) * rounds / std::max(1e-9, serverSeconds);
        figures.databaseRounds = CPU_COUNT(&databaseSet) * rounds / std::max(1e-9, databaseSeconds);
        figures.loadRounds = CPU_COUNT(&loadSet) * rounds / std::max(1e-9, loadSeconds);
        std::printf(
            "  rounds a second the processors would allow at that cost: servers %.0f, "
            "database %.0f, load generator %.0f (measured %.0f)\n",
            figures.serverRounds, figures.databaseRounds, figures.loadRounds, figures.roundRate);
        // Runnable but not running: behind their own other threads, or behind other work where
        // their processors are not all busy with them.
        std::printf(
            "  waiting, runnable, for one of their processors: server threads %.1f "
            "seconds a second, database %.1f\n",
            figures.serverWaited, figures.databaseWaited);
        figures.print(name);
        return figures;
      };
      // What the statements of a phase cost in the database, the costliest first.
      const auto statementCosts = [&](std::size_t rounds) {
        if (!statementStats) return;
        PgResult r = settings.exec(
            "SELECT calls, total_exec_time, left(regexp_replace(query, '\\s+', ' ', 'g'), 110) "
            "FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = "
            "'kivosync') ORDER BY total_exec_time DESC LIMIT 10");
        std::printf("  the costliest statements (pg_stat_statements), a push and its pull:\n");
        for (int row = 0; row < r.rows(); ++row)
          std::printf("    %5.2f calls, %6.1f us: %s\n",
                      double(r.integer(row, 0)) / double(std::max<std::size_t>(1, rounds)),
                      1000 * std::stod(r.text(row, 1)) / double(std::max<std::size_t>(1, rounds)),
                      r.text(row, 2).c_str());
      };
      const auto resetStatementCosts = [&] {
        if (statementStats) settings.exec("SELECT pg_stat_statements_reset()");
      };
      const auto durable = [&](bool on) {
        if (on)
          settings.execScript("ALTER SYSTEM RESET synchronous_commit");
        else
          settings.execScript("ALTER SYSTEM SET synchronous_commit = off");
        settings.execScript("SELECT pg_reload_conf()");
      };
      Samples one;
      const DatabaseFigures oneFigures =
          measured({first.url()}, one, "one process", resetStatementCosts);
      statementCosts(one.push.size());
      // Counted in that phase only: the others run without its cost in the database.
      if (statementStats) {
        settings.execScript("ALTER SYSTEM SET pg_stat_statements.track = 'none'");
        settings.execScript("SELECT pg_reload_conf()");
      }
      // The probe on its own, so that its new connections do not count in the pushes' tail.
      std::atomic<long> quietHealthErrors{0};
      const std::vector<double> quietHealth = probeHealth(
          first.url(), caPEM, Steady::now() + std::chrono::milliseconds(long(seconds * 1000)),
          quietHealthErrors);
      report("health (no attackers)", quietHealth, seconds);
      // Commits that do not wait for the WAL's flush, set on this benchmark's cluster only:
      // what a push costs where the disk is not the limit.
      durable(false);
      std::printf(
          "one server process, commits not waiting for the WAL flush (this "
          "benchmark's cluster only):\n");
      Samples oneFast;
      measured({first.url()}, oneFast, "one process");
      durable(true);

      // A second process adds processors of its own: each process on a quarter of the
      // machine, the load on the other half.
      serverSet = processors(kFirstServer);
      moveProcess(firstPid, kFirstServer);
      runOn(kSecondServer);
      test::ServerProcess second(KIVO_SERVER_BINARY, folder / "second",
                                 {"--database", cluster.conninfo(), "--certificate",
                                  (tls / "server.pem").string(), "--key",
                                  (tls / "server-key.pem").string(), "--connections-per-address",
                                  "1000", "--benchmark-echo"});
      runOn(kLoad);
      serverPids.push_back(serverPid(folder / "second"));
      std::printf("one server process on a quarter of the processors:\n");
      Samples oneQuarter;
      const DatabaseFigures oneWatch = measured({first.url()}, oneQuarter, "one process");
      std::printf("two server processes on one database, a quarter each:\n");
      Samples two;
      const DatabaseFigures twoWatch = measured({first.url(), second.url()}, two, "two processes");
      durable(false);
      std::printf("one server process on a quarter, commits not waiting for the WAL flush:\n");
      Samples oneQuarterFast;
      const DatabaseFigures oneFastWatch = measured({first.url()}, oneQuarterFast, "one process");
      std::printf(
          "two server processes, a quarter each, commits not waiting for the WAL "
          "flush:\n");
      Samples twoFast;
      const DatabaseFigures twoFastWatch =
          measured({first.url(), second.url()}, twoFast, "two processes");
      durable(true);
      moveProcess(firstPid, kServers);
      serverSet = processors(kServers);

      const auto rate = [&](const Samples& samples) {
        return (samples.push.size() + samples.pull.size()) / seconds;
      };
      {
        // A push cannot take less than an echo, its two signatures' checks (the request's and
        // its mutation's) and one durable commit of a row at the same load on the same database.
        const double floorP99 =
            percentile(floor.echo, 0.99) + 2 * verifyMs + percentile(commits, 0.99);
        std::printf(
            "push p99 / its floor: %.2f (goal at most 1.5): push p99 %.2f ms against "
            "echo p99 %.2f ms + two Ed25519 verifications %.3f ms + p99 of a durable "
            "1 KB commit of one row %.2f ms at %d clients\n",
            percentile(one.push, 0.99) / floorP99, percentile(one.push, 0.99),
            percentile(floor.echo, 0.99), 2 * verifyMs, percentile(commits, 0.99), deviceCount);
      }
      std::printf(
          "push p99 / echo p99 (no goal: an echo commits nothing): %.2f; %.2f with "
          "commits not waiting for the flush\n",
          percentile(one.push, 0.99) / percentile(floor.echo, 0.99),
          percentile(oneFast.push, 0.99) / percentile(floor.echo, 0.99));
      std::printf("push p50 / echo p50: %.2f; %.2f with commits not waiting for the flush\n",
                  percentile(one.push, 0.5) / percentile(floor.echo, 0.5),
                  percentile(oneFast.push, 0.5) / percentile(floor.echo, 0.5));
      {
        // Where the server's processors bound both phases, each device waits for the others'
        // requests in turn: the push's time is its share of a round's, a round's is what a round
        // costs the server against what an echo does.
        const double pushP50 = percentile(one.push, 0.5), pullP50 = percentile(one.pull, 0.5);
        const double share = pushP50 / std::max(1e-9, pushP50 + pullP50);
        std::printf(
            "  in this closed loop a round's processor time on the server (%.0f us, the push "
            "%.0f%% "
            "of the round's time) against an echo's (%.0f us) puts push p50 / floor p50 near "
            "%.2f before any tail; 3 needs a round under %.0f us of them\n",
            1e6 * oneFigures.serverRoundSeconds, 100 * share, 1e6 * echoSeconds,
            oneFigures.serverRoundSeconds * share / std::max(1e-12, echoSeconds),
            1e6 * 3 * echoSeconds / std::max(1e-9, share));
      }
      long errors = floor.errors;
      for (const Samples* samples : {&one, &oneFast, &oneQuarter, &two, &oneQuarterFast, &twoFast})
        errors += samples->errors;
      std::printf("errors: %ld (goal 0)\n", errors);
      // The limit: the WAL's flush when the connections wait for it more than for anything
      // else (a flush busy most of the time with few waiting is the disk keeping up); else the
      // busiest of the processors the database, the servers and the load generator each have
      // of their own, when it is nearly saturated; else the machine's other work.
      const auto bottleneck = [](const DatabaseFigures& figures) -> std::string {
        char text[320];
        if (figures.walFlushShare() > std::max(figures.runningShare(), figures.serverTurnShare())) {
          std::snprintf(text, sizeof text,
                        "the database's WAL flush (the disk's sync at each commit: its "
                        "connections waited for it %.0f%% of the time)",
                        100 * figures.walFlushShare());
          return text;
        }
        const std::pair<double, const char*> busiest = std::max<std::pair<double, const char*>>(
            {{figures.databaseBusy, "the database's processors"},
             {figures.serverBusy, "the server processes' processors"},
             {figures.loadBusy, "the load generator's processors"}});
        if (busiest.first > 0.8) {
          std::snprintf(text, sizeof text, "%s (%.0f%% busy)", busiest.second, 100 * busiest.first);
          return text;
        }
        std::snprintf(text, sizeof text,
                      "no saturated processor of the database, the servers or the load (at most "
                      "%.0f%% busy): the machine's other work (load average %.1f; runnable, the "
                      "servers' threads waited %.1f s a second for a processor, the database's "
                      "%.1f)",
                      100 * busiest.first, figures.loadAverage, figures.serverWaited,
                      figures.databaseWaited);
        return text;
      };
      // What the processors of each part allow, at the cost a round took: the ratio two
      // processes could reach on a machine with nothing else running.
      const auto allowed = [](const DatabaseFigures& two, const DatabaseFigures& one) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "at the processor time a round took, the processors allow %.2f (two "
                      "processes bound by %s at %.0f rounds a second, one by %s at %.0f)",
                      two.bound().first / one.bound().first, two.bound().second, two.bound().first,
                      one.bound().second, one.bound().first);
        return std::string(text);
      };
      std::printf(
          "throughput with two processes / one, durable commits: %.2f (goal at least "
          "1.5 where the database is not the bottleneck; the bottleneck is %s; %s)\n",
          rate(two) / rate(oneQuarter), bottleneck(twoWatch).c_str(),
          allowed(twoWatch, oneWatch).c_str());
      std::printf(
          "throughput with two processes / one, commits not waiting for the flush: %.2f "
          "(goal at least 1.5; the bottleneck is %s; %s)\n",
          rate(twoFast) / rate(oneQuarterFast), bottleneck(twoFastWatch).c_str(),
          allowed(twoFastWatch, oneFastWatch).c_str());

      // A phase given nothing to do is left out: its ratio would be of nothing.
      if (pullNotes > 0) {
        std::printf("a new device's first pull of %d notes of 256 KiB:\n", pullNotes);
        const std::string puller = newUUIDv7(std::chrono::system_clock::now());
        {
          PgConnection connection(cluster.conninfo());
          PgTransaction tx(connection);
          ServerStore(tx).createAccount(puller, test::nowMilliseconds());
          tx.commit();
        }
        storeNotes(cluster.conninfo(), puller, pullNotes, 262'144);
        const double onePull = pullPeak(folder, cluster.conninfo(), puller, 1, "pull-1");
        const double eightPulls = pullPeak(folder, cluster.conninfo(), puller, 8, "pull-8");
        std::printf("one pull's peak above idle / 200 MB: %.2f (goal at most 1)\n", onePull / 200);
        std::printf("eight pulls' peak above idle / 600 MB: %.2f (goal at most 1)\n",
                    eightPulls / 600);
      }

      if (editedNotes > 0 && edits > 0 && noteBytes > 0) {
        std::printf("storage:\n");
        storagePhase(folder, cluster.conninfo(), editedNotes, edits, noteBytes);
      }

      if (idleCount > 0 || slowCount > 0)
        attackPhase(first, folder / "first", devices, caPEM, std::max(seconds, 25.0), idleCount,
                    slowCount, cluster.conninfo());
      // Memory from a server of its own, its peaks not lifted by the attack's connections.
      runOn(kServers);
      test::ServerProcess memory(KIVO_SERVER_BINARY, folder / "memory",
                                 {"--database", cluster.conninfo()});
      runOn(kLoad);
      memoryPhase(memory, folder / "memory", mutatedCount);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "kivo_server_bench: %s\n", error.what());
      status = 1;
    }
    cluster.stop();
  }
  std::filesystem::remove_all(folder);
  return status;
}
