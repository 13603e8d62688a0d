#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>

namespace kivo {

// Long library work on threads of its own (backups and restores) that quitting must not cut off
// halfway: quitting asks each run to stop and waits for them, bounded, so that each undoes what
// it began (a backup's partial file, a restore's transaction) before the process ends. A run
// begins on the main thread and ends on its own. Any thread.
class StoppableWork {
 public:
  using Id = std::uint64_t;

  // Registers a run whose stop is `source`'s; quitting requests it.
  Id begin(std::stop_source source) {
    const std::lock_guard lock(mutex_);
    if (stopping_) source.request_stop();
    runs_.emplace(++lastId_, std::move(source));
    return lastId_;
  }
  void end(Id id) {
    {
      const std::lock_guard lock(mutex_);
      runs_.erase(id);
    }
    ended_.notify_all();
  }

  // Requests every run's stop, and that of runs begun from now on.
  void requestStops() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, source] : runs_) source.request_stop();
  }
  // requestStops, then waits until every run ended or `limit` passed. Whether all ended.
  bool stopAll(std::chrono::milliseconds limit) {
    requestStops();
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return runs_.empty(); });
  }

  bool empty() const {
    const std::lock_guard lock(mutex_);
    return runs_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<Id, std::stop_source> runs_;
  Id lastId_ = 0;
  bool stopping_ = false;
};

}  // namespace kivo
