#pragma once

#include <functional>
#include <list>
#include <mutex>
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

}  // namespace kivo
