/*
 * Passes closures from the posting threads to one worker through a deque, with one mutex guarding
 * the deque and the closing flag.
 */
#include "foundation/serial_queue.h"

namespace kivo {

SerialQueue::SerialQueue() {
  // The worker must take this mutex before it can run a task, so no task sees `threadId_` unset.
  std::unique_lock lock(mutex_);
  thread_ = std::thread([this] { loop(); });
  threadId_ = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void SerialQueue::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      // An empty deque here means the queue is closing; while tasks remain they still run, closing
      // or not.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace kivo
