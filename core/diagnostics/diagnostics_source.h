#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "diagnostics/diagnostics_record.h"

namespace kivo {

// An unbounded stream of record batches: any thread yields, one consumer takes them in order.
// No batch is dropped while the consumer is busy.
class DiagnosticsBatches {
 public:
  DiagnosticsBatches() = default;
  ~DiagnosticsBatches();
  DiagnosticsBatches(const DiagnosticsBatches&) = delete;
  DiagnosticsBatches& operator=(const DiagnosticsBatches&) = delete;

  // Ignored once the stream has ended.
  void yield(std::vector<DiagnosticsRecord> batch);
  // Ends the stream after the batches already yielded.
  void finish();
  // Ends the stream at once (the consumer stops); pending batches are dropped.
  void cancel();
  // Runs once when the stream ends, however it ends; at once when it already has.
  void onTermination(std::function<void()> handler);
  // Blocks for the next batch; nothing when the stream has ended.
  std::optional<std::vector<DiagnosticsRecord>> next();

 private:
  void terminate(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<DiagnosticsRecord>> pending_;
  bool finished_ = false;
  bool terminated_ = false;
  std::function<void()> termination_;
};

// Anything that hands out diagnostic records; every call of batches() starts a feed of its own.
class DiagnosticsSource {
 public:
  virtual ~DiagnosticsSource() = default;
  virtual std::shared_ptr<DiagnosticsBatches> batches() = 0;
};

}  // namespace kivo
