/*
 * Turns the controller's state into what the section may show, and the section's clicks into
 * controller calls. The stage is not stored but worked out at each question, so it can move on
 * with the clock alone. The model itself keeps the tick, the window's activity and the transfer
 * the tick belongs to. Changes to the tick or the activity, and to the watched controller
 * properties, end in changed(), which redraws the view.
 */
#include "pairingui/pairing_receiver_model.h"

#include <chrono>

#include "pairingui/pairing_texts.h"

namespace kivo {

PairingReceiverModel::PairingReceiverModel(SyncController& sync) : sync_(sync) {
  // Seeded before observing, so a first notice about the same transfer is not taken for a new one.
  if (sync_.pendingPairing()) shownTransfer_ = sync_.pendingPairing()->transferID;
  syncToken_ = sync_.observe([this](SyncController::Property property) {
    using P = SyncController::Property;
    if (property == P::pendingPairing) {
      // No transfer counts as a value too: going from one to none clears the tick, while a
      // repeated notice for the same transfer keeps it.
      std::optional<std::string> transfer;
      if (sync_.pendingPairing()) transfer = sync_.pendingPairing()->transferID;
      // A tick never carries over to another transfer.
      if (transfer != shownTransfer_) matched_ = false;
      shownTransfer_ = std::move(transfer);
    }
    if (property == P::pendingPairing || property == P::receivingInvitation ||
        property == P::receivingVerificationWords || property == P::receiving ||
        property == P::busy)
      changed();
  });
}

void PairingReceiverModel::changed() {
  if (observer_) observer_();
}

// A received key comes before an open invitation. The code is made here only to learn whether it
// throws.
PairingReceiverModel::Stage PairingReceiverModel::stage() const {
  if (sync_.pendingPairing()) return Stage::confirm;
  if (const auto& invitation = sync_.receivingInvitation()) {
    try {
      (void)invitation->pairingCode(sync_.serviceURL(), sync_.now());
      return Stage::waiting;
    } catch (const std::exception&) {
      // Expired or invalid: only a new request helps.
    }
  }
  return Stage::requestAgain;
}

std::optional<std::string> PairingReceiverModel::wordsRow() const {
  std::optional<std::string> words;
  switch (stage()) {
    case Stage::confirm:
      words = sync_.pendingPairing()->verificationWords;
      break;
    case Stage::waiting:
      words = sync_.receivingVerificationWords();
      break;
    case Stage::requestAgain:
      return std::nullopt;
  }
  if (!words) return std::nullopt;
  return active_ ? *words : std::string(pairing_texts::kWordsHidden);
}

bool PairingReceiverModel::showsComparisonText() const {
  return stage() == Stage::waiting && sync_.receivingVerificationWords().has_value();
}

std::optional<std::string> PairingReceiverModel::pairingCode() const {
  if (!active_ || stage() != Stage::waiting) return std::nullopt;
  // stage() checked with its own reading of the clock, so the code can still expire between the
  // two calls.
  try {
    return sync_.receivingInvitation()->pairingCode(sync_.serviceURL(), sync_.now());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> PairingReceiverModel::expiresAt() const {
  if (!sync_.receivingInvitation()) return std::nullopt;
  return sync_.receivingInvitation()->expiresAt;
}

// An invitation whose code can no longer be made still counts, so cancelling is also offered
// beside asking again.
bool PairingReceiverModel::showsCancel() const {
  return sync_.receivingInvitation() || sync_.pendingPairing();
}

void PairingReceiverModel::setMatched(bool matched) {
  if (matched_ == matched) return;
  matched_ = matched;
  changed();
}

void PairingReceiverModel::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  // The words are hidden from now on, so they have to be compared and ticked again afterwards.
  if (!active) matched_ = false;
  changed();
}

void PairingReceiverModel::unlock() {
  if (!unlockEnabled()) return;
  if (sync_.policy() != SyncLaunchPolicy::enabled || !sync_.available()) return;
  sync_.confirmPairing();
}

void PairingReceiverModel::requestApprovalAgain() {
  if (requestAgainEnabled()) sync_.requestApprovalAgain();
}

void PairingReceiverModel::cancel() {
  if (!cancelEnabled()) return;
  matched_ = false;
  changed();
  sync_.cancelPairing();
}

}  // namespace kivo
