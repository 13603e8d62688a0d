#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kivo {

// One operation at a time per key: key creation, joining and recovery rotation of one keyring
// namespace are serialized here, so the keyring items, the key bundle and the local key state
// never change under two of them at once; so do the downloads of one blob into one library. Waiters
// are woken oldest first, but a woken waiter does not own the turn: a caller that arrives while the
// turn is free takes it, and the waiter queues again at the end. Waiting cannot fail and is not
// cancellable. An operation must not ask for a turn on the serial it runs on.
class CloudKeySerial {
 public:
  // The process-wide serial of `key`, made on first request; entries live as long as the
  // process.
  static std::shared_ptr<CloudKeySerial> shared(const std::string& key);

  CloudKeySerial() = default;
  CloudKeySerial(const CloudKeySerial&) = delete;
  CloudKeySerial& operator=(const CloudKeySerial&) = delete;

  // Waits for the turn, runs `operation` and ends the turn before its result or error reaches
  // the caller.
  template <class F>
  auto run(F&& operation) -> decltype(operation()) {
    waitForTurn();
    struct Turn {
      CloudKeySerial& serial;
      ~Turn() { serial.finishTurn(); }
    } turn{*this};
    return operation();
  }

  bool isBusy() const;

 private:
  struct Waiter {
    std::condition_variable resumed;
    bool woken = false;
  };
  void waitForTurn();
  void finishTurn();

  mutable std::mutex mutex_;
  bool busy_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace kivo
