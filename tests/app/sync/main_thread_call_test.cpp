#include "syncui/main_thread_call.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo {
namespace {

// The calling thread runs on `cpu` only.
void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A main thread of its own on `cpu` that runs each task once `delay` has passed since its
// post, then drops it; or drops it unrun.
class ThreadedMain final : public MainExecutor {
 public:
  explicit ThreadedMain(int cpu) : thread_([this, cpu] { loop(cpu); }) {}
  ~ThreadedMain() override {
    retire();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back({std::move(task), monotonicNanoseconds()});
    }
    wake_.notify_all();
  }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }
  std::atomic<std::int64_t> delayNanoseconds = 0;
  std::atomic<bool> drops = false;

 private:
  struct Posted {
    std::function<void()> task;
    std::int64_t at;
  };
  void loop(int cpu) {
    pinTo(cpu);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Posted posted = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      const std::int64_t due = posted.at + delayNanoseconds.load();
      const timespec until{due / 1'000'000'000, due % 1'000'000'000};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
      if (!drops) posted.task();
      posted.task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Posted> tasks_;
  bool quit_ = false;
  std::thread thread_;
};

// The caller looks at its call every 10 ms. Here the main thread, sharing its processor at a
// higher priority, answers just after the caller's first look began, and may run between the
// caller's look and what it concludes: the answer must still count.
TEST(MainThreadCall, ATaskThatRanGivesItsAnswerAndOnlyADroppedOneIsCancelled) {
  const int cpu = sched_getcpu();
  ThreadedMain main(cpu);
  const auto alive = std::make_shared<int>(0);
  int answered = 0;
  int cancelled = 0;
  std::thread caller([&] {
    pinTo(cpu);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const sched_param idle{0};
    sched_setscheduler(0, SCHED_IDLE, &idle);
    for (int i = 0; i < 400; ++i) {
      main.delayNanoseconds = 10'000'000 + (i % 200) * 300;
      try {
        if (callOnMain(main, alive, [&] { return i; }) == i) ++answered;
      } catch (const Cancelled&) {
        ++cancelled;
      }
    }
  });
  caller.join();
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(answered, 400);

  main.delayNanoseconds = 0;
  main.drops = true;
  bool ran = false;
  EXPECT_THROW(callOnMain(main, alive, [&] { ran = true; }), Cancelled);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kivo
