#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kivo {

// Where key work runs so that the main thread stays responsive (password derivation, key
// probes, keyring reads, cleanups).
class BackgroundWorker {
 public:
  virtual ~BackgroundWorker() = default;
  virtual void run(std::function<void()> task) = 0;
};

// Each task on its own thread; the destructor waits for the tasks still running.
class ThreadWorker final : public BackgroundWorker {
 public:
  ThreadWorker() = default;
  ThreadWorker(const ThreadWorker&) = delete;
  ThreadWorker& operator=(const ThreadWorker&) = delete;
  ~ThreadWorker() override;
  void run(std::function<void()> task) override;

 private:
  struct Slot {
    std::thread thread;
    bool done = false;
  };
  void reapFinished();
  std::mutex mutex_;
  std::list<Slot> slots_;
};

// A job on a worker that can be asked to stop: the job sees the request through its stop token
// and ends by throwing Cancelled. Dropping the handle asks the job to stop and waits for it.
class TrackedTask {
 public:
  TrackedTask(BackgroundWorker& worker, std::function<void(std::stop_token)> job);
  TrackedTask(TrackedTask&&) noexcept = default;
  TrackedTask& operator=(TrackedTask&&) = delete;
  TrackedTask(const TrackedTask&) = delete;
  ~TrackedTask();

  void cancel() noexcept;
  // Waits for the job to end; rethrows what it threw (Cancelled after a granted request).
  void wait();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
    std::stop_source stop;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kivo
