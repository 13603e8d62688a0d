/*
 * Runs HangWatchdog against a loop on the test's own thread and blocks that loop with sleeps. In
 * the first test a reported record goes through SystemDiagnosticsSource into a stream, and a
 * second thread writes it to a DiagnosticsStore, which is read back once that thread has ended.
 * The second test just counts reports across a stop and a restart.
 */
#include "diagnostics/hang_watchdog.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "diagnostics/diagnostics_collector.h"
#include "diagnostics/system_diagnostics_source.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

// A main loop of the test's own thread.
class TestLoop {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void runFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex_);
        // Taking the whole queue under the lock lets the tasks run unlocked, so a task may call
        // post without deadlock. What it posts runs on the next pass.
        now.swap(tasks_);
      }
      for (auto& task : now) task();
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

__attribute__((noinline)) void blockTheLoop() { std::this_thread::sleep_for(2500ms); }

TEST(HangWatchdog, ABlockedMainLoopIsStoredAsOneHang) {
  test::TempDir temp;
  DiagnosticsStore store(temp.path() / "Diagnostics", DiagnosticsRetention::standard);
  auto source = std::make_shared<SystemDiagnosticsSource>(store.folder(), DiagnosticsVersions{},
                                                          "/nonexistent/kivonotes");
  auto stream = source->batches();
  std::thread collector([&] {
    while (auto batch = stream->next()) {
      for (const auto& record : *batch) store.write(record, record.receivedAt);
    }
  });
  TestLoop loop;
  {
    HangWatchdog watchdog([&](std::function<void()> task) { loop.post(std::move(task)); },
                          [&](DiagnosticsRecord record) { source->deliver(std::move(record)); },
                          DiagnosticsVersions{"1.4", std::nullopt, "Linux 6.1.0"});
    watchdog.start();
    loop.runFor(600ms);
    blockTheLoop();
    loop.runFor(600ms);
    watchdog.stop();
  }
  // Finishing the stream ends the collector's loop, and the join must come before entries() so
  // that every write is done by then.
  stream->finish();
  collector.join();
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].record);
  const auto& record = *entries[0].record;
  EXPECT_EQ(record.kind, DiagnosticsRecord::Kind::hang);
  EXPECT_TRUE(entries[0].url.filename().string().find("-hang-") == 15);
  const std::string& seconds = record.facts.at("hangSeconds");
  EXPECT_GE(std::stod(seconds), 2.0) << seconds;
  // Counted from the dot there are four characters, which means three decimals, as in 2.500.
  EXPECT_EQ(seconds.size() - seconds.find('.'), 4u) << seconds;
  ASSERT_EQ(record.stacks.size(), 1u);
  EXPECT_TRUE(record.stacks[0].attributed);
  EXPECT_FALSE(record.stacks[0].frames.empty());
}

TEST(HangWatchdog, AWatchdogStartedAgainAfterStopStillSeesAHang) {
  TestLoop loop;
  std::atomic<int> hangs{0};
  HangWatchdog watchdog([&](std::function<void()> task) { loop.post(std::move(task)); },
                        [&](DiagnosticsRecord) { ++hangs; }, DiagnosticsVersions{}, 300ms);
  watchdog.start();
  loop.runFor(400ms);
  watchdog.stop();
  watchdog.start();
  loop.runFor(400ms);
  // The block lasts three times the 300ms given to the constructor, yet the count below must be
  // one: a hang is reported once, however long it goes on.
  std::this_thread::sleep_for(900ms);
  loop.runFor(400ms);
  watchdog.stop();
  EXPECT_EQ(hangs.load(), 1);
}

}  // namespace
}  // namespace kivo
