#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "cloudsheets/cloud_account_changed_sheet.h"
#include "cloudsheets/cloud_recovery_key_sheet.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "db/observation_token.h"

namespace kivo {

// Keeps the controller's sheets up on `window`, each window-modal: the recovery-words sheet while
// the controller offers words for a purpose, the account-changed sheet while it asks about
// another account. A sheet closes when the controller clears what it shows. Either the window or
// the controller may end first; the presenter then reads nothing of what is gone.
class CloudSheetPresenter final {
 public:
  CloudSheetPresenter(CloudSyncController& controller, QWidget* window);
  ~CloudSheetPresenter();
  CloudSheetPresenter(const CloudSheetPresenter&) = delete;
  CloudSheetPresenter& operator=(const CloudSheetPresenter&) = delete;

  CloudRecoveryKeySheet* recoverySheet() const noexcept { return recovery_; }
  CloudAccountChangedSheet* accountSheet() const noexcept { return account_; }

 private:
  void sync();
  template <class Sheet>
  void keep(QPointer<Sheet>& sheet, bool wanted);

  CloudSyncController& controller_;
  std::weak_ptr<void> alive_;
  QPointer<QWidget> window_;
  bool hadWindow_;
  QPointer<CloudRecoveryKeySheet> recovery_;
  QPointer<CloudAccountChangedSheet> account_;
  ObservationToken observation_;
};

}  // namespace kivo
