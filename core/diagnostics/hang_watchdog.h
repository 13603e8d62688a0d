#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "diagnostics/crash_handler.h"
#include "diagnostics/diagnostics_record.h"

namespace kivo {

// Pings the main loop from a thread of its own. When a ping goes unanswered for the threshold,
// the main thread's stack is sampled once and, when the loop answers, a hang record with the
// time it took ("hangSeconds") is handed over.
class HangWatchdog {
 public:
  // Runs a task on the main loop.
  using Post = std::function<void(std::function<void()>)>;
  using OnHang = std::function<void(DiagnosticsRecord)>;

  HangWatchdog(Post post, OnHang onHang, DiagnosticsVersions versions,
               std::chrono::milliseconds threshold = std::chrono::seconds(2));
  ~HangWatchdog();
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

  // Call on the main thread, whose stack a hang samples. A call while watching does nothing; a
  // call after stop() watches again.
  void start();
  void stop();

 private:
  void watch();
  std::vector<DiagnosticsRecord::Frame> sampleMainThread();

  Post post_;
  OnHang onHang_;
  DiagnosticsVersions versions_;
  std::chrono::milliseconds threshold_;
  pthread_t mainThread_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Pings are numbered across restarts, so that a late answer to an earlier run's ping never
  // counts as the answer to a later one.
  std::uint64_t sent_ = 0;
  std::uint64_t answered_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  // A ping answered on the main loop after the watchdog is gone finds this expired and does
  // nothing; pings are answered on the thread that destroys the watchdog.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kivo
