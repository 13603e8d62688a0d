#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace kivo {

// The handle of an observation: cancelling it, or destroying it, ends the observation. The
// ending action runs at most once, whichever comes first, from any thread.
class ObservationToken final {
 public:
  ObservationToken() = default;
  explicit ObservationToken(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}
  ObservationToken(ObservationToken&& other) noexcept : onCancel_(other.take()) {}
  ObservationToken& operator=(ObservationToken&& other) noexcept {
    if (this != &other) {
      cancel();
      auto action = other.take();
      std::lock_guard lock(mutex_);
      onCancel_ = std::move(action);
    }
    return *this;
  }
  ObservationToken(const ObservationToken&) = delete;
  ObservationToken& operator=(const ObservationToken&) = delete;
  ~ObservationToken() { cancel(); }

  void cancel() noexcept {
    // Run outside the lock: the action may block (joining a watcher) or call back in.
    if (auto action = take()) action();
  }
  bool isActive() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(onCancel_);
  }

 private:
  std::function<void()> take() noexcept {
    std::lock_guard lock(mutex_);
    return std::exchange(onCancel_, nullptr);
  }
  mutable std::mutex mutex_;
  std::function<void()> onCancel_;
};

}  // namespace kivo
