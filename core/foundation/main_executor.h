#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo {

// The main thread: the Qt event loop in the application, a manual loop in tests and tools.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  // Runs `task` later on the main thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Whether the calling thread is the main thread.
  virtual bool isCurrent() const = 0;
};

// A main executor driven by hand: tasks run when the owner calls runUntilIdle or runOne.
// The thread that constructs it is its main thread.
class ManualMainExecutor final : public MainExecutor {
 public:
  ManualMainExecutor() : thread_(std::this_thread::get_id()) {}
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
