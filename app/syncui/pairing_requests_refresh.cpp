#include "syncui/pairing_requests_refresh.h"

#include <chrono>

#include "syncui/sync_controller.h"

namespace kivo {

namespace {

constexpr auto kRefreshPause = std::chrono::seconds(5);
// A refresh the controller refused (busy with a sync run, the secrets not shown yet) is asked
// again soon: a request waiting for it should not wait a whole pause more per refusal.
constexpr auto kRefusedPause = std::chrono::seconds(1);

}  // namespace

PairingRequestsRefresh::PairingRequestsRefresh(SyncController& sync, Clock& clock,
                                               MainExecutor& main)
    : sync_(sync), syncAlive_(sync.lifetime()), clock_(clock), main_(main) {}

PairingRequestsRefresh::~PairingRequestsRefresh() {
  *alive_ = false;
  pause_.cancel();
}

void PairingRequestsRefresh::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  ++round_;
  pause_.cancel();
  if (running_) refresh(round_);
}

void PairingRequestsRefresh::refresh(std::uint64_t round) {
  if (syncAlive_.expired()) return;
  // The controller refuses by itself while it may not ask (busy, hidden secrets, a refresh
  // already out); the loop just tries again after the pause.
  const bool refused = sync_.busy() || !sync_.secretsVisible();
  sync_.refreshPairingRequests([this, round, refused, alive = alive_] {
    if (!*alive || round != round_ || !running_) return;
    pause_ = clock_.schedule(refused ? kRefusedPause : kRefreshPause, main_, [this, round, alive] {
      if (*alive && round == round_ && running_) refresh(round);
    });
  });
}

}  // namespace kivo
