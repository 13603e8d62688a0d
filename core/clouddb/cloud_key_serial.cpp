#include "clouddb/cloud_key_serial.h"

#include <map>

namespace kivo {

std::shared_ptr<CloudKeySerial> CloudKeySerial::shared(const std::string& key) {
  // Never destroyed: a serial outlives every static that might still take a turn at exit.
  static std::mutex* const lock = new std::mutex;
  static auto* const registry = new std::map<std::string, std::shared_ptr<CloudKeySerial>>;
  std::lock_guard guard(*lock);
  auto& serial = (*registry)[key];
  if (!serial) serial = std::make_shared<CloudKeySerial>();
  return serial;
}

bool CloudKeySerial::isBusy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

void CloudKeySerial::waitForTurn() {
  std::unique_lock lock(mutex_);
  while (busy_) {
    Waiter waiter;
    waiters_.push_back(&waiter);
    waiter.resumed.wait(lock, [&] { return waiter.woken; });
  }
  busy_ = true;
}

void CloudKeySerial::finishTurn() {
  std::lock_guard lock(mutex_);
  busy_ = false;
  if (waiters_.empty()) return;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->woken = true;
  // Under the lock: the waiter cannot leave (and destroy itself) before it is notified.
  next->resumed.notify_one();
}

}  // namespace kivo
