#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace kivo {

// One worker thread that runs its tasks one after another in the order they were posted: the
// executor of an actor whose operations must not interleave or change order.
class SerialQueue {
 public:
  SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Runs what was posted before, then ends the thread; never destroyed by one of its own tasks.
  ~SerialQueue();

  // Tasks posted after the queue began to close are dropped. A task's exception is dropped
  // with it: post work that handles its own failures.
  void post(std::function<void()> task);

  // Runs `task` on the queue and waits for its result or exception. On the queue's own thread
  // it runs at once, since waiting for itself would never end.
  template <class F>
  std::invoke_result_t<F&> sync(F task) {
    using Result = std::invoke_result_t<F&>;
    if (isCurrent()) return task();
    std::packaged_task<Result()> job(std::move(task));
    auto result = job.get_future();
    post([&job] { job(); });
    return result.get();
  }

  // Whether the caller runs on this queue's thread.
  bool isCurrent() const noexcept { return std::this_thread::get_id() == threadId_; }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace kivo
