#pragma once

#include <functional>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "syncui/sync_controller.h"

namespace kivo {

// What the new device's pairing section shows and does, read from the controller: the
// received key to confirm (A), the open request with its code (B), or asking again (C).
class PairingReceiverModel {
 public:
  enum class Stage { confirm, waiting, requestAgain };

  explicit PairingReceiverModel(SyncController& sync);

  // The view's redraw, called on every change of what the section shows.
  void onChange(std::function<void()> observer) { observer_ = std::move(observer); }

  Stage stage() const;
  // The words row: the words, "Verification words hidden", or none at all.
  std::optional<std::string> wordsRow() const;
  bool showsComparisonText() const;
  // The code of the open request while it can be made and the window is active.
  std::optional<std::string> pairingCode() const;
  std::optional<std::int64_t> expiresAt() const;
  bool matched() const noexcept { return matched_; }
  // The controller takes nothing while the receiving task still acknowledges the key.
  bool unlockEnabled() const { return matched_ && !sync_.busy() && !sync_.receiving(); }
  bool requestAgainEnabled() const { return !sync_.busy(); }
  bool showsCancel() const;
  bool cancelEnabled() const { return !sync_.busy(); }

  void setMatched(bool matched);
  // Whether the settings window is the active one; secrets are built only while it is.
  void setActive(bool active);
  bool active() const noexcept { return active_; }

  void unlock();
  void requestApprovalAgain();
  void cancel();

 private:
  void changed();

  SyncController& sync_;
  bool matched_ = false;
  bool active_ = false;
  std::optional<std::string> shownTransfer_;
  std::function<void()> observer_;
  ObservationToken syncToken_;
};

}  // namespace kivo
