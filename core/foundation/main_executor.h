#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo {

// Whether an executor still takes tasks, shared with the clocks that post to it later.
struct ExecutorPresence {
  std::mutex mutex;
  bool present = true;
};

// The main thread: the Qt event loop in the application, a manual loop in tests and tools.
class MainExecutor {
 public:
  virtual ~MainExecutor() { retire(); }
  // Runs `task` later on the main thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Whether the calling thread is the main thread.
  virtual bool isCurrent() const = 0;

  // Posts `task` unless the executor has retired; a delayed task may fall due while its
  // executor is being destroyed on another thread.
  static void postIfPresent(const std::shared_ptr<ExecutorPresence>& presence,
                            MainExecutor& executor, std::function<void()> task) {
    std::lock_guard lock(presence->mutex);
    if (presence->present) executor.post(std::move(task));
  }
  const std::shared_ptr<ExecutorPresence>& presence() const noexcept { return presence_; }

 protected:
  // Each executor calls this first in its destructor, before its own members go: no clock posts
  // to it afterwards, and a post in progress is waited for.
  void retire() noexcept {
    std::lock_guard lock(presence_->mutex);
    presence_->present = false;
  }

 private:
  std::shared_ptr<ExecutorPresence> presence_ = std::make_shared<ExecutorPresence>();
};

// A detached worker's way back to the main thread: it posts only while the executor exists, so
// a worker that finishes after the application quit posts nothing.
class MainExecutorRef {
 public:
  explicit MainExecutorRef(MainExecutor& executor)
      : executor_(&executor), presence_(executor.presence()) {}
  void post(std::function<void()> task) const {
    MainExecutor::postIfPresent(presence_, *executor_, std::move(task));
  }

 private:
  MainExecutor* executor_;
  std::shared_ptr<ExecutorPresence> presence_;
};

// A main executor driven by hand: tasks run when the owner calls runUntilIdle or runOne.
// The thread that constructs it is its main thread.
class ManualMainExecutor final : public MainExecutor {
 public:
  ManualMainExecutor() : thread_(std::this_thread::get_id()) {}
  ~ManualMainExecutor() override { retire(); }
  void post(std::function<void()> task) override;
  bool isCurrent() const override { return std::this_thread::get_id() == thread_; }
  // Runs one queued task; false when none was queued.
  bool runOne();
  // Runs tasks (including ones they post) until the queue is empty; returns how many ran.
  std::size_t runUntilIdle();
  std::size_t pendingCount() const;

 private:
  std::thread::id thread_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace kivo
