#include "vault/background_worker.h"

namespace kivo {

ThreadWorker::~ThreadWorker() {
  std::list<Slot> slots;
  {
    std::lock_guard lock(mutex_);
    slots.swap(slots_);
  }
  for (auto& slot : slots)
    if (slot.thread.joinable()) slot.thread.join();
}

void ThreadWorker::run(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reapFinished();
  Slot& slot = slots_.emplace_back();
  slot.thread = std::thread([this, &slot, task = std::move(task)] {
    task();
    std::lock_guard done(mutex_);
    slot.done = true;
  });
}

void ThreadWorker::reapFinished() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->done) {
      it->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kivo
