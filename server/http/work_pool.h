#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo {

// Threads for the work that blocks (the database, files), away from the threads that read and
// write connections. Its queue is bounded and a job that waited past the queue's deadline is not
// run: under a flood the answers are quick refusals, not late ones.
class WorkPool {
 public:
  // `late` is true for a job that waited too long or was still queued when the pool stopped;
  // it should only answer that it could not be done.
  using Job = std::function<void(bool late)>;

  WorkPool(int threads, std::size_t queueLimit, std::chrono::milliseconds queueDeadline);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False (and the job dropped) when the queue is full.
  bool submit(Job job);
  // Runs what is queued as late and joins the threads.
  void stop();

 private:
  struct Queued {
    Job job;
    std::chrono::steady_clock::time_point since;
  };
  void work();

  const std::size_t queueLimit_;
  const std::chrono::milliseconds queueDeadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kivo
