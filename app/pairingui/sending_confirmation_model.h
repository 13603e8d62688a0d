#pragma once

#include <functional>
#include <string>

#include "db/observation_token.h"
#include "syncui/sync_controller.h"

namespace kivo {

// The connected device's comparison of the six words: the tick that guards sending the key,
// which never carries over to other words, another approval state or another stay in front.
class SendingConfirmationModel {
 public:
  explicit SendingConfirmationModel(SyncController& sync);

  void onChange(std::function<void()> observer) { observer_ = std::move(observer); }

  // The words as the controller offers them; none while hidden or when no comparison runs.
  const std::optional<std::string>& words() const { return sync_.senderVerificationWords(); }
  bool awaitingApproval() const { return sync_.senderAwaitingConfirmation(); }
  // A failure of this comparison; none once the new device ended the transfer.
  bool failed() const { return sync_.errorMessage().has_value() && !finished(); }
  bool finished() const { return sync_.senderFinished(); }
  // A comparison the new device has finished gives way to the next device's request.
  bool givesWay() const { return finished() && !sync_.pendingDeviceRequests().empty(); }
  bool busy() const { return sync_.busy(); }
  bool matched() const noexcept { return matched_; }
  bool approveEnabled() const { return matched_ && !sync_.busy(); }
  bool active() const noexcept { return active_; }

  void setMatched(bool matched);
  void setActive(bool active);

  void approve();
  void cancel();
  void done();
  void retry();
  // Compares with a listed request, ending first a comparison the new device has finished.
  void compare(const SyncPendingTransferRequest& request);

 private:
  void changed();

  SyncController& sync_;
  bool matched_ = false;
  bool active_ = false;
  std::optional<std::string> lastWords_;
  bool lastAwaiting_ = false;
  std::function<void()> observer_;
  ObservationToken syncToken_;
};

}  // namespace kivo
