/*
 * Passes events from producer threads to one consumer through a mutex-guarded queue, which is
 * emptied before the end is reported. The consumer either polls after a wake or blocks; notify
 * serves both.
 */
#include "voice/voice_engine.h"

#include <utility>

namespace kivo {

void VoiceEventStream::yield(VoiceEvent event) {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  events_.push_back(std::move(event));
  notify(lock);
}

void VoiceEventStream::end(std::exception_ptr error) {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  ended_ = true;
  error_ = std::move(error);
  notify(lock);
}

std::optional<VoiceEventStream::Element> VoiceEventStream::next() {
  std::lock_guard lock(mutex_);
  if (!events_.empty()) {
    Element element{std::move(events_.front()), nullptr};
    events_.pop_front();
    return element;
  }
  if (ended_) return Element{std::nullopt, error_};
  return std::nullopt;
}

void VoiceEventStream::onAvailable(std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  wake_ = std::move(wake);
  // Elements that came before the wake was set would otherwise go unannounced.
  if (!events_.empty() || ended_) notify(lock);
}

VoiceEventStream::Element VoiceEventStream::waitNext() {
  {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !events_.empty() || ended_; });
  }
  // Dereferencing relies on the single consumer: no one else can take the element after the wait.
  return *next();
}

void VoiceEventStream::notify(std::unique_lock<std::mutex>& lock) {
  available_.notify_all();
  // The consumer's wake may take the lock again (it usually only posts a task).
  std::function<void()> wake = wake_;
  lock.unlock();
  if (wake) wake();
}

}  // namespace kivo
