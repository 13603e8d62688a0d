#pragma once

#include <QGroupBox>
#include <memory>

#include "pairingui/pairing_receiver_model.h"
#include "pairingui/renewed_rows.h"

namespace kivo {

// The new device's section "Approve on Your Other Device": its rows follow the model, and
// the words and the QR code are built only while its window is the active one.
class PairingReceiver final : public QGroupBox {
 public:
  explicit PairingReceiver(SyncController& sync, QWidget* parent = nullptr);

  PairingReceiverModel& model() noexcept { return model_; }
  // Puts the pairing code on the clipboard as plain text, alone.
  void copyPairingCode();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();

  PairingReceiverModel model_;
  std::unique_ptr<RenewedRows> rows_;
  bool optionsOpen_ = false;
};

}  // namespace kivo
