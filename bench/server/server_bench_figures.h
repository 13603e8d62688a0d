#pragma once

// What the sync server's load benchmark measures besides its requests: samples and their
// percentiles, a start line for its devices, what the database did during a phase, and the
// processors and the time that each part of the machine took.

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
#include "sync/http_sync_transport.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo::server_bench {

using Steady = std::chrono::steady_clock;

struct Samples {
  std::mutex mutex;
  std::vector<double> push, pull, echo;
  std::atomic<long> errors{0};
  void add(std::vector<double>& list, const std::vector<double>& mine) {
    std::lock_guard lock(mutex);
    list.insert(list.end(), mine.begin(), mine.end());
  }
};

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

inline double msSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

inline void report(const char* name, const std::vector<double>& values, double seconds) {
  std::printf("  %-22s %8.0f req/s   p50 %7.2f ms   p99 %7.2f ms   (%zu requests)\n", name,
              values.size() / seconds, percentile(values, 0.5), percentile(values, 0.99),
              values.size());
}

// The time every thread of a phase starts from, once each has made its connection: the first
// request of a device pays a TLS handshake (and the server a database connection), which a
// phase of a few seconds would otherwise count in its tail. The devices then start at one
// instant, as no steady load does: their first requests all queue at once, and their answers
// come back in step for a while. A phase counts what starts after kWarmUp, once they are out of
// step, for `seconds`.
inline constexpr auto kWarmUp = std::chrono::milliseconds(500);

class StartLine {
 public:
  StartLine(std::size_t threads, double seconds)
      : ready_(static_cast<std::ptrdiff_t>(threads)), seconds_(seconds) {
    // No thread would arrive to start it.
    if (threads == 0) set_ = true;
  }
  // Waits for every thread; the end of the phase.
  Steady::time_point arrive() {
    ready_.arrive_and_wait();
    std::call_once(once_, [&] {
      std::lock_guard lock(mutex_);
      counted_ = Steady::now() + kWarmUp;
      end_ = counted_ +
             std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds_));
      set_ = true;
      changed_.notify_all();
    });
    return end_;
  }
  // When what the phase counts starts; waits for every thread to arrive.
  Steady::time_point countedFrom() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return set_; });
    return counted_;
  }
  // Waits for the counted part, then calls `counting` (what the phase measures from then).
  void whenCounted(const std::function<void()>& counting) {
    std::this_thread::sleep_until(countedFrom());
    if (counting) counting();
  }

 private:
  std::latch ready_;
  double seconds_;
  std::once_flag once_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  Steady::time_point counted_, end_;
};

// What the database did during a phase, read from outside the server processes: its WAL
// flushes (pg_stat_wal) and what its backends were doing, sampled every 5 ms
// (pg_stat_activity): running, waiting for the WAL flush or a row lock, or idle in a
// transaction while the server process works between its statements.
struct DatabaseFigures {
  double seconds = 1, syncs = 0, syncMs = 0, commits = 0;
  // The busiest server process's share of its processors, the database cluster's and the load
  // generator's of their own, and the machine's load average (other work on it takes
  // processors from all three).
  double serverBusy = 0, databaseBusy = 0, loadBusy = 0, loadAverage = 0;
  // Seconds a second the servers' threads and the database's processes waited, runnable, for a
  // processor.
  double serverWaited = 0, databaseWaited = 0;
  // Rounds (a push and its pull) a second, measured, and what the processors of the servers,
  // the database and the load generator would each allow at the processor time a round took
  // them: the lowest bounds the phase whatever else runs on the machine.
  double roundRate = 0, serverRounds = 0, databaseRounds = 0, loadRounds = 0;
  // The servers' processor seconds a round.
  double serverRoundSeconds = 0;
  std::pair<double, const char*> bound() const {
    return std::min<std::pair<double, const char*>>(
        {{serverRounds, "the servers' processors"},
         {databaseRounds, "the database's processors"},
         {loadRounds, "the load generator's processors"}});
  }
  long samples = 0, rounds = 0;
  std::map<std::string, long> waits;

  double share(const std::string& what) const {
    const auto found = waits.find(what);
    return found == waits.end() || samples == 0 ? 0.0 : double(found->second) / samples;
  }
  double walFlushShare() const { return share("IO:WALSync") + share("LWLock:WALWrite"); }
  double runningShare() const { return share("running"); }
  double serverTurnShare() const { return share("in transaction, server's turn"); }
  double idleShare() const { return share("idle"); }
  // The share of the phase's time the WAL was being flushed: near 1, the flush is the limit.
  double flushBusy() const { return syncMs / 1000 / seconds; }

  void print(const char* name) const {
    std::printf(
        "  database during %s: %.0f commits/s, %.0f WAL flushes/s (%.1f commits a "
        "flush), WAL flush busy %.0f%% of the time (%.2f ms a flush)\n",
        name, commits / seconds, syncs / seconds, syncs > 0 ? commits / syncs : 0.0,
        100 * flushBusy(), syncs > 0 ? syncMs / syncs : 0.0);
    std::vector<std::pair<long, std::string>> ranked;
    for (const auto& [what, count] : waits) ranked.emplace_back(count, what);
    std::sort(ranked.rbegin(), ranked.rend());
    std::string line;
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 6); ++i) {
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.0f%%", i ? ", " : "", ranked[i].second.c_str(),
                    100.0 * ranked[i].first / std::max(1L, samples));
      line += part;
    }
    std::printf("    its connections: %s (%.1f open on average)\n", line.c_str(),
                double(samples) / std::max(1L, rounds));
  }
};

class DatabaseWatch {
 public:
  explicit DatabaseWatch(const std::string& conninfo)
      : connection_(conninfo), sampling_(conninfo), before_(walCounters()) {
    sampler_ = std::thread([this] { sample(); });
  }
  ~DatabaseWatch() { finish(); }
  DatabaseWatch(const DatabaseWatch&) = delete;
  DatabaseWatch& operator=(const DatabaseWatch&) = delete;

  DatabaseFigures finish() {
    if (done_.exchange(true)) return figures_;
    sampler_.join();
    const DatabaseFigures now = walCounters();
    figures_.seconds = msSince(start_) / 1000;
    figures_.syncs = now.syncs - before_.syncs;
    figures_.syncMs = now.syncMs - before_.syncMs;
    figures_.commits = now.commits - before_.commits;
    return figures_;
  }

 private:
  DatabaseFigures walCounters() {
    PgResult r = connection_.exec(
        "SELECT wal_sync, wal_sync_time, (SELECT xact_commit FROM pg_stat_database WHERE "
        "datname = 'kivosync') FROM pg_stat_wal");
    DatabaseFigures out;
    out.syncs = double(r.integer(0, 0));
    out.syncMs = std::stod(r.text(0, 1));
    out.commits = double(r.integer(0, 2));
    return out;
  }
  void sample() {
    while (!done_) {
      PgResult r = sampling_.exec(
          "SELECT state, coalesce(wait_event_type || ':' || wait_event, '') FROM "
          "pg_stat_activity WHERE datname = 'kivosync' AND backend_type = 'client backend' AND "
          "pid <> pg_backend_pid()");
      ++figures_.rounds;
      for (int row = 0; row < r.rows(); ++row) {
        const std::string state = r.text(row, 0), wait = r.text(row, 1);
        const std::string what = state == "active"              ? (wait.empty() ? "running" : wait)
                                 : state == "idle"              ? "idle"
                                 : state.starts_with("idle in") ? "in transaction, server's turn"
                                                                : state;
        ++figures_.waits[what];
        ++figures_.samples;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  PgConnection connection_, sampling_;
  DatabaseFigures before_, figures_;
  Steady::time_point start_ = Steady::now();
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// The parts of the machine, on disjoint processors: the server processes (the two servers'
// sets together), the load generator, each of two server processes on a set of its own (as a
// second machine would add processors), and the benchmark's own PostgreSQL cluster, so that
// what each of them takes can be told apart and none is slowed by another's work.
enum Part { kServers, kLoad, kFirstServer, kSecondServer, kDatabase };

inline bool pinned() { return std::thread::hardware_concurrency() >= 5; }

inline cpu_set_t processors(Part part) {
  const int count = static_cast<int>(std::thread::hardware_concurrency());
  // A round costs the database about one and a half times what it costs a server process: each
  // server's set is kept small enough that the database's can serve two of them.
  const int server = std::max(1, count / 7);
  const int database = std::max(1, (count - 2 * server + 1) / 2);
  const int first[] = {0, 2 * server + database, 0, server, 2 * server};
  const int last[] = {2 * server, count, server, 2 * server, 2 * server + database};
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = first[part]; cpu < last[part]; ++cpu) CPU_SET(cpu, &set);
  if (!pinned())
    for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &set);
  return set;
}

// This process's threads (and the processes it starts from now on) on the processors of one
// part.
inline void runOn(Part part) {
  if (!pinned()) return;
  const cpu_set_t set = processors(part);
  sched_setaffinity(0, sizeof(set), &set);
}

// Every thread of a running process onto the processors of one part.
inline void moveProcess(int pid, Part part) {
  if (!pinned()) return;
  const cpu_set_t set = processors(part);
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof(set), &set);
}

inline double loadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The fields of a process's stat from its state on (field 3), after the command's name in
// parentheses, which may hold spaces; none when the process is gone.
inline std::vector<std::string> statFields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  std::istringstream words(text.substr(text.rfind(')') + 2));
  for (std::string word; words >> word;) fields.push_back(std::move(word));
  return fields;
}

// The processor time in a process's stat fields, in seconds (user and system, fields 14 and
// 15); with `reaped`, also that of its children it has waited for (16 and 17).
inline double processorSeconds(const std::vector<std::string>& fields, bool reaped = false) {
  double ticks = 0;
  for (int i = 14; i <= (reaped ? 17 : 15); ++i)
    if (static_cast<std::size_t>(i - 3) < fields.size()) ticks += std::stod(fields[i - 3]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double processorSeconds(int pid, bool reaped = false) {
  return processorSeconds(statFields(pid), reaped);
}

// How long the threads of a process have waited, runnable, for a processor (the kernel's
// schedstat), in seconds: what other work on the same processors took from it.
inline double waitedSeconds(int pid) {
  double seconds = 0;
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream stat(task.path() / "schedstat");
    double running = 0, waiting = 0;
    if (stat >> running >> waiting) seconds += waiting / 1e9;
  }
  return seconds;
}

// The processor time of a PostgreSQL cluster: its postmaster with the backends it has reaped,
// and every backend and worker still running.
// With `waited`, how long its running processes have waited for a processor instead.
inline double clusterSeconds(const std::filesystem::path& dataDir, bool waited = false) {
  int postmaster = 0;
  std::ifstream(dataDir / "postmaster.pid") >> postmaster;
  if (postmaster <= 0) return 0;
  double seconds = waited ? waitedSeconds(postmaster) : processorSeconds(postmaster, true);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const int pid = std::atoi(name.c_str());
    // Its parent is field 4.
    const std::vector<std::string> fields = statFields(pid);
    if (fields.size() < 2 || std::atoi(fields[1].c_str()) != postmaster) continue;
    seconds += waited ? waitedSeconds(pid) : processorSeconds(fields);
  }
  return seconds;
}

inline int serverPid(const std::filesystem::path& dataDir) {
  return nlohmann::json::parse(test::readTextFile(dataDir / "server.json")).at("pid");
}

}  // namespace kivo::server_bench
