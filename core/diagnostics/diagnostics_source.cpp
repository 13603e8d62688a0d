/*
 * A mutex-guarded queue passes batches from producers to a blocking consumer, and a handler is
 * told once that the stream has ended. Ending has two stages: finished_ refuses further batches,
 * while terminated_ marks that the handler has been taken, which happens once the consumer has
 * drained the queue, on cancel or on destruction.
 */
#include "diagnostics/diagnostics_source.h"

#include <utility>

namespace kivo {

DiagnosticsBatches::~DiagnosticsBatches() {
  std::unique_lock lock(mutex_);
  terminate(lock);
}

void DiagnosticsBatches::yield(std::vector<DiagnosticsRecord> batch) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    pending_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

void DiagnosticsBatches::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void DiagnosticsBatches::cancel() {
  std::unique_lock lock(mutex_);
  finished_ = true;
  pending_.clear();
  terminate(lock);
  changed_.notify_all();
}

void DiagnosticsBatches::onTermination(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (terminated_) {
    lock.unlock();
    if (handler) handler();
    return;
  }
  termination_ = std::move(handler);
}

std::optional<std::vector<DiagnosticsRecord>> DiagnosticsBatches::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !pending_.empty() || finished_; });
  if (!pending_.empty()) {
    auto batch = std::move(pending_.front());
    pending_.pop_front();
    return batch;
  }
  terminate(lock);
  return std::nullopt;
}

// Expects the lock held and returns with it held, but releases it around the handler, which may
// therefore call back into this object. Setting terminated_ first keeps such a call from running
// the handler twice.
void DiagnosticsBatches::terminate(std::unique_lock<std::mutex>& lock) {
  if (terminated_) return;
  terminated_ = true;
  auto handler = std::move(termination_);
  termination_ = nullptr;
  lock.unlock();
  if (handler) handler();
  lock.lock();
}

}  // namespace kivo
