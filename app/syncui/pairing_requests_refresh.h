#pragma once

#include <cstdint>
#include <memory>

#include "foundation/clock.h"

namespace kivo {

class MainExecutor;
class SyncController;

// Keeps the connection requests of new devices current while the list of them is on screen in
// the active window: one refresh at once, then one 5 s after each ended, 1 s after one that the
// controller refused. Main thread only.
class PairingRequestsRefresh {
 public:
  PairingRequestsRefresh(SyncController& sync, Clock& clock, MainExecutor& main);
  ~PairingRequestsRefresh();
  PairingRequestsRefresh(const PairingRequestsRefresh&) = delete;
  PairingRequestsRefresh& operator=(const PairingRequestsRefresh&) = delete;

  // Whether the list is visible and its window active. Every change ends the loop that ran, and
  // a change to true starts a new one with a refresh at once.
  void setRunning(bool running);
  bool running() const noexcept { return running_; }

 private:
  void refresh(std::uint64_t round);

  SyncController& sync_;
  // The controller may end before the list does; no refresh is asked of it then.
  std::weak_ptr<void> syncAlive_;
  Clock& clock_;
  MainExecutor& main_;
  bool running_ = false;
  // Which loop a refresh or a pause belongs to: a stale one ends where it is.
  std::uint64_t round_ = 0;
  Timer pause_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivo
