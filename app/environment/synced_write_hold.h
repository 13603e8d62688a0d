#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/error.h"

namespace kivo {

// Keeps the library writes of sync's applies waiting while a backup that must show the library
// as it was before sync changed anything is still being written, so that the pushes, which
// change nothing here, need not wait for it. Any thread.
class SyncedWriteHold {
 public:
  // From now on each write waits.
  void hold() {
    const std::lock_guard lock(mutex_);
    state_ = State::held;
  }
  // The waiting writes go on; after `refuse` they end with Cancelled instead, and so does every
  // later one until the next hold or open.
  void open() { settle(State::open); }
  void refuse() { settle(State::refused); }

  // Returns once the writes may go on; Cancelled while they are refused.
  void waitToWrite() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return state_ != State::held; });
    --waiting_;
    if (state_ == State::refused) throw Cancelled();
  }
  // How many writes wait now.
  int waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  enum class State { open, held, refused };
  void settle(State state) {
    {
      const std::lock_guard lock(mutex_);
      state_ = state;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::open;
  int waiting_ = 0;
};

}  // namespace kivo
