// 10,000 single-note edits of a library with sync on, each followed by the pending-work figures
// the scheduler observes arriving on the main thread (the observation's fetch on the pool's
// thread, then the hop to main), against the same edits each followed by a bare
// "SELECT count(*) FROM sync_dirty", sampled alternately in one run
// (--benchmark_filter=SyncPendingWork). The ratio says what observing costs an edit.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "corpus.h"
#include "paired_samples.h"
#include "sync/sync_pending_work.h"
#include "sync/sync_queue.h"

namespace {

using namespace kivo;

constexpr std::size_t kEdits = 10'000;

// A main thread that sleeps until something is posted to it.
class WaitingMain final : public MainExecutor {
 public:
  ~WaitingMain() override { retire(); }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    posted_.notify_one();
  }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_; }
  // Runs posted tasks until `done` holds.
  template <class Done>
  void runUntil(Done&& done) {
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

void BM_SyncPendingWorkObserveTenThousandEdits(benchmark::State& state) {
  bench::BenchStore library("kivo-sync-pending-bench");
  const AppDatabase& db = library.store().db();
  const std::vector<std::string> ids =
      library.insertNotes(bench::Corpus::generateNotes(kEdits, 23));
  SyncQueue(db).bindAccount("bench-account");

  const auto edit = [&](const std::string& id) {
    db.write([&](Connection& c) {
      c.execute("UPDATE note SET text=text||'.',revision=revision+1 WHERE id=?", id);
    });
  };
  const auto clear = [&] { db.write([](Connection& c) { c.execute("DELETE FROM sync_dirty"); }); };

  WaitingMain main;
  std::optional<SyncPendingWork> last;
  bool failed = false;
  ObservationToken token = SyncPendingWork::observe(
      db, main, [&](std::exception_ptr) { failed = true; },
      [&](const SyncPendingWork& work) { last = work; });
  std::int64_t counted = 0;

  std::vector<double> path, limit;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto observed = [&] {
        clear();
        main.runUntil([&] { return failed || (last && last->count == 0); });
        path.push_back(bench::millisecondsOf([&] {
          for (std::size_t i = 0; i < kEdits; ++i) {
            edit(ids[i]);
            const auto generation = static_cast<std::int64_t>(i + 1);
            main.runUntil([&] { return failed || last->generation == generation; });
          }
        }));
      };
      const auto bare = [&] {
        token.cancel();
        clear();
        limit.push_back(bench::millisecondsOf([&] {
          for (std::size_t i = 0; i < kEdits; ++i) {
            edit(ids[i]);
            counted = db.read([](Connection& c) {
              return c.selectOne<std::int64_t>("SELECT count(*) FROM sync_dirty").value_or(0);
            });
          }
        }));
        // Observed again for the next path sample, its first value already here.
        token = SyncPendingWork::observe(
            db, main, [&](std::exception_ptr) { failed = true; },
            [&](const SyncPendingWork& work) { last = work; });
      };
      bench::alternately(pathFirst, observed, bare);
    }
  }
  if (failed) state.SkipWithError("reading the pending work failed");
  if (counted != static_cast<std::int64_t>(kEdits) || !last ||
      last->count != static_cast<std::int64_t>(kEdits))
    state.SkipWithError("an edit was not recorded as pending work");
  bench::report(state, path, limit, kEdits);
}
BENCHMARK(BM_SyncPendingWorkObserveTenThousandEdits)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
