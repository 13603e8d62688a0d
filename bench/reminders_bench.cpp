// Reminder planning and catch-up on the shared 100,000-note library, each beside the database's
// own limit for the same work, alternating in one loop so that load falls on both alike:
// - plan plus reconcile of 64 pending reminders (the ledger already matching, as on every
//   activation) against the plan's query alone;
// - fireDue with nothing due against a bare SELECT EXISTS of due pings.
// Each reports the mean of both and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"
#include "reminders/notification_ledger.h"
#include "reminders/ping.h"
#include "reminders/ping_planner.h"
#include "store/note_store.h"
#include "synced_file.h"

namespace {

using namespace kivo;
using bench::LargeLibrary;
using Clock = std::chrono::steady_clock;

constexpr int kReminders = 64;

// 64 pending reminders (most on a line, some on the whole note) on notes of the shared
// library, and as many fired ones; removed again when done.
class ReminderLibrary {
 public:
  ReminderLibrary()
      : folder_("kivo-reminders-bench"),
        store_(LargeLibrary::shared().db(), nullptr, AppPaths{folder_.path()}),
        ledger_(store_) {
    const auto notes = store_.db().read([](Connection& c) {
      std::vector<std::pair<std::string, std::string>> rows;
      auto s = c.prepare(
          "SELECT id, text FROM note WHERE location = 'notes' AND NOT isLocked AND "
          "deletedAt IS NULL ORDER BY id LIMIT ?");
      s.bindAll(2 * kReminders);
      while (s.step()) rows.emplace_back(s.columnText(0), s.columnText(1));
      return rows;
    });
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const auto& [id, text] = notes[i];
      const auto anchor = i % 4 == 0 ? std::nullopt : LineAnchor::make(3, text);
      const Timestamp fireAt = LargeLibrary::now + std::chrono::hours(1 + static_cast<int>(i));
      const Ping ping = Ping::set(id, anchor, fireAt, LargeLibrary::now, store_);
      if (i >= kReminders) Ping::markFired(ping.id, LargeLibrary::now, store_);
    }
    ledger_.reconcile(plan(), LargeLibrary::now);
  }
  ~ReminderLibrary() {
    store_.db().write([](Connection& c) {
      c.execute("DELETE FROM note_ping");
      c.execute("DELETE FROM notification_ledger");
    });
  }

  std::vector<PlannedNotification> plan() const {
    return PingPlanner::plan(store_, false, LargeLibrary::now);
  }
  const NoteStore& store() const { return store_; }
  const NotificationLedger& ledger() const { return ledger_; }

 private:
  bench::BenchFolder folder_;
  NoteStore store_;
  NotificationLedger ledger_;
};

// Times `path` and `limit` alternately, each first every other round.
template <class Path, class Limit>
void sideBySide(benchmark::State& state, Path path, Limit limit) {
  Clock::duration pathTime{}, limitTime{};
  auto timed = [](auto& run, Clock::duration& total) {
    const auto start = Clock::now();
    run();
    total += Clock::now() - start;
  };
  bool pathFirst = true;
  for (auto _ : state) {
    bench::alternately(
        pathFirst, [&] { timed(path, pathTime); }, [&] { timed(limit, limitTime); });
  }
  auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["path_us"] = micros(pathTime);
  state.counters["limit_us"] = micros(limitTime);
  state.counters["ratio"] = micros(pathTime) / micros(limitTime);
}

void BM_Reminders_planAndReconcile64(benchmark::State& state) {
  ReminderLibrary library;
  std::size_t planned = 0;
  sideBySide(
      state,
      [&] {
        const auto plan = library.plan();
        planned = plan.size();
        const auto result = library.ledger().reconcile(plan, LargeLibrary::now);
        if (!result.schedule.empty()) state.SkipWithError("the ledger did not match the plan");
      },
      [&] {
        library.store().db().read([](Connection& c) {
          auto s = c.prepare(PingPlanner::kQuery);
          s.bindAll(LargeLibrary::now);
          std::size_t bytes = 0;
          while (s.step())
            for (int i = 0; i < s.columnCount(); ++i) bytes += s.columnTextView(i).size();
          benchmark::DoNotOptimize(bytes);
        });
      });
  state.counters["planned"] = static_cast<double>(planned);
}
BENCHMARK(BM_Reminders_planAndReconcile64)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Reminders_fireDueNothingDue(benchmark::State& state) {
  ReminderLibrary library;
  sideBySide(
      state,
      [&] {
        if (!Ping::fireDue(LargeLibrary::now, library.store()).empty())
          state.SkipWithError("a reminder was due");
      },
      [&] {
        library.store().db().read([](Connection& c) {
          benchmark::DoNotOptimize(c.selectOne<bool>(
              "SELECT EXISTS(SELECT 1 FROM note_ping WHERE firedAt IS NULL AND fireAt <= ?)",
              LargeLibrary::now));
        });
      });
}
BENCHMARK(BM_Reminders_fireDueNothingDue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
