/*
 * Runs tasks on their own threads and lets a TrackedTask handle cancel one and collect its error.
 * The job and its handle share a State, whose mutex guards the result and whose condition variable
 * announces the end.
 */
#include "foundation/background_worker.h"

namespace kivo {

ThreadWorker::~ThreadWorker() {
  std::list<Slot> slots;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the list nodes in place, so the tasks' slot references stay valid. The joins
    // happen unlocked because a finishing task needs mutex_.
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
    // A done slot's thread has finished its task, so this join is brief.
    if (it->done) {
      it->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

TrackedTask::TrackedTask(BackgroundWorker& worker, std::function<void(std::stop_token)> job)
    : state_(std::make_shared<State>()) {
  worker.run([state = state_, job = std::move(job)] {
    std::exception_ptr error;
    try {
      job(state->stop.get_token());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->error = error;
    state->done = true;
    state->ended.notify_all();
  });
}

TrackedTask::~TrackedTask() {
  // A moved-from handle has no state and nothing to wait for.
  if (!state_) return;
  cancel();
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->done; });
}

void TrackedTask::cancel() noexcept {
  if (state_) state_->stop.request_stop();
}

void TrackedTask::wait() {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->done; });
  if (state_->error) std::rethrow_exception(state_->error);
}

}  // namespace kivo
