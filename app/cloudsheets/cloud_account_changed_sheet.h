#pragma once

#include <QDialog>
#include <memory>

#include "cloudsyncui/cloud_sync_controller.h"
#include "db/observation_token.h"

class QPushButton;

namespace kivo {

// Tells that this computer is signed in to another iCloud account than the one the library
// syncs with, and offers the three ways on: keep the library offline, sync afresh with the new
// account, or decide later. The choices are the controller's; the whole sheet waits while it
// works.
class CloudAccountChangedSheet final : public QDialog {
 public:
  static constexpr const char* title = "A different shared folder";
  static constexpr const char* keepOfflineTitle = "Keep this library offline";
  static constexpr const char* syncNewTitle = "Sync with the new shared folder";
  static constexpr const char* decideLaterTitle = "Decide later";

  CloudAccountChangedSheet(CloudSyncController& controller, QWidget* parent);
  ~CloudAccountChangedSheet() override;

  // Escape and the window's close button: "Decide later".
  void reject() override;

 private:
  bool controllerGone() const noexcept { return alive_.expired(); }
  void refresh();
  void keepOffline();
  void syncWithNewAccount();

  CloudSyncController& controller_;
  std::weak_ptr<void> alive_;
  QPushButton* keepOffline_;
  QPushButton* syncNew_;
  QPushButton* decideLater_;
  ObservationToken observation_;
};

}  // namespace kivo
