// One reconcile pass of the reminder scheduler over 1,000 future pings on 1,000 notes, with the
// ledger already matching the plan (as on every activation) and a notification centre that
// answers at once, beside the plan and the ledger's diff alone (the pass's own database work),
// sampled alternately in one run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/reminders/fake_notification_center.h"
#include "bench_store.h"
#include "capture/line_anchor.h"
#include "foundation/main_executor.h"
#include "notifications/notification_scheduler.h"
#include "paired_samples.h"
#include "reminders/notification_ledger.h"
#include "reminders/ping.h"
#include "reminders/ping_planner.h"

namespace {

using namespace kivo;

constexpr int kPings = 1'000;
const Timestamp kNow{std::chrono::seconds(1'765'000'000)};

void BM_ReminderScheduler_reconcilePass(benchmark::State& state) {
  bench::BenchStore library("kivo-reminder-scheduler-bench");
  std::vector<std::string> texts;
  for (int i = 0; i < kPings; ++i) {
    texts.push_back("# Note " + std::to_string(i) + "\nfirst line\n- [ ] call back " +
                    std::to_string(i) + "\n");
  }
  const auto ids = library.insertNotes(texts);
  for (int i = 0; i < kPings; ++i) {
    const auto anchor = i % 4 == 0 ? std::nullopt : LineAnchor::make(3, texts[i]);
    Ping::set(ids[i], anchor, kNow + std::chrono::minutes(5 + i), kNow, library.store());
  }
  ManualMainExecutor main;
  auto center = std::make_shared<test::FakeNotificationCenter>();
  NotificationScheduler scheduler(
      {[&]() -> const NoteStore* { return &library.store(); }, [] { return false; }}, center,
      [] { return kNow; }, main);
  scheduler.reconcile(false);
  main.runUntilIdle();
  if (center->added.size() != NotificationScheduler::maxPlanned)
    state.SkipWithError("the first pass did not hand over 64");
  const NotificationLedger ledger(library.store());

  std::vector<double> pathTimes, limitTimes;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      pathTimes.push_back(bench::millisecondsOf([&] {
        scheduler.reconcile(false);
        main.runUntilIdle();
      }));
      limitTimes.push_back(bench::millisecondsOf([&] {
        auto plan = PingPlanner::plan(library.store(), false, kNow);
        plan.resize(NotificationScheduler::maxPlanned);
        benchmark::DoNotOptimize(ledger.reconcile(plan, kNow));
      }));
    }
  }
  if (center->added.size() != NotificationScheduler::maxPlanned)
    state.SkipWithError("a steady pass handed something over");
  bench::report(state, pathTimes, limitTimes, kPings);
}
BENCHMARK(BM_ReminderScheduler_reconcilePass)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
