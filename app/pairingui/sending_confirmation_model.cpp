/*
 * Keeps the tick that must be set before the sync key can be sent, and passes the user's decisions
 * on to the sync controller. Controller changes arrive through one observer, which drops the tick
 * when the words or the approval state differ from the last ones seen, then notifies the model's
 * own observer.
 */
#include "pairingui/sending_confirmation_model.h"

namespace kivo {

SendingConfirmationModel::SendingConfirmationModel(SyncController& sync)
    : sync_(sync),
      lastWords_(sync.senderVerificationWords()),
      lastAwaiting_(sync.senderAwaitingConfirmation()) {
  syncToken_ = sync_.observe([this](SyncController::Property property) {
    using P = SyncController::Property;
    if (property != P::senderVerificationWords && property != P::senderAwaitingConfirmation &&
        property != P::busy && property != P::errorMessage &&
        property != P::pendingDeviceRequests && property != P::pairingRequestError)
      return;
    // Changes of busy or errorMessage also get here and must leave the tick alone, hence the
    // comparison.
    if (sync_.senderVerificationWords() != lastWords_ ||
        sync_.senderAwaitingConfirmation() != lastAwaiting_)
      matched_ = false;
    lastWords_ = sync_.senderVerificationWords();
    lastAwaiting_ = sync_.senderAwaitingConfirmation();
    changed();
  });
}

void SendingConfirmationModel::changed() {
  if (observer_) observer_();
}

void SendingConfirmationModel::setMatched(bool matched) {
  if (matched_ == matched) return;
  matched_ = matched;
  changed();
}

void SendingConfirmationModel::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  if (!active) matched_ = false;
  changed();
}

void SendingConfirmationModel::approve() {
  if (approveEnabled()) sync_.approveSending();
}

void SendingConfirmationModel::cancel() {
  if (sync_.busy()) return;
  // Cleared before the transfer ends, so that an observer notified by that sees no tick.
  matched_ = false;
  sync_.endSending();
  changed();
}

void SendingConfirmationModel::done() {
  if (sync_.busy()) return;
  sync_.endSending();
  changed();
}

// Does not call changed(): what a retry alters comes back through the controller's properties.
void SendingConfirmationModel::retry() {
  if (sync_.busy() || sync_.policy() != SyncLaunchPolicy::enabled || !sync_.available()) return;
  sync_.retrySending();
}

void SendingConfirmationModel::compare(const SyncPendingTransferRequest& request) {
  if (sync_.busy()) return;
  if (finished()) sync_.endSending();
  sync_.compareRequest(request);
}

}  // namespace kivo
