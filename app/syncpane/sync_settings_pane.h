#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/qt_application_activation.h"
#include "pairingui/pairing_sender.h"
#include "syncpane/sync_settings_model.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace kivo {

class SyncServerSection;

class PairingReceiver;
class PasswordTextField;
class SettingsSection;

// The Sync tab: the controller's state in sections, each button one controller operation.
// Its typed secrets go when the application stops being the active one and when it leaves the
// window; the one-time words show only while its window is the active one.
class SyncSettingsPane final : public QWidget {
  Q_OBJECT
 public:
  // The most the pane asks for; shorter states ask for what their sections take.
  static constexpr int height = 560;

  // `sync` is none when this launch syncs nothing: the pane says so and does nothing else.
  SyncSettingsPane(SyncController* sync, Clock& clock, MainExecutor& main,
                   QWidget* parent = nullptr);
  ~SyncSettingsPane() override;

  SyncSettingsModel& model() noexcept { return model_; }
  // The sections' widget below the pane's own scroll area, for screenshots of all of it.
  QWidget* content() const noexcept { return content_; }
  // How often a failure was put to assistive technologies as an alert (the offscreen platform
  // delivers no events to look at).
  int alerts() const noexcept { return alerts_; }
  // The open confirmation dialog and pairing sheet, if any.
  QMessageBox* dialogBox() const { return box_.data(); }
  PairingSender* pairingSheet() const { return sheet_.data(); }
  // The tab's window asks for the pane's fixed height.
  QSize sizeHint() const override { return {QWidget::sizeHint().width(), height}; }
  // What its sections take at that width, up to `height`.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void buildSyncOff(QVBoxLayout& layout);
  void buildMain(QVBoxLayout& layout);
  // The sections of buildMain, one each, in the order the tab shows them.
  void buildServerSection();
  void buildStatusSection();
  void buildResumeSection();
  void buildRecoveryLibrarySection();
  void buildReconcileSection();
  void buildSaveRecoveryKeySection();
  void buildPairingRequestsSection();
  void buildSyncSection();
  void buildProtectedChangesSection();
  void buildRecoveryAndAccountSection();
  void buildThisDeviceSection();
  void buildConnectedDevicesSection();
  void buildPasskeysSection();
  void buildReconnectSection();
  void buildConnectYourDevicesSection();
  void buildFirstTimeSetupSection();
  void buildPairingReceiverSection();
  void buildRecoveryKeySection();
  SettingsSection* addSection(SyncSettingsModel::Section section, const char* header);
  void refresh();
  void refreshDevices();
  void refreshPasskeys();
  // Tells the window the height its sections take now at the pane's width, when it changed.
  void updateWantedHeight();
  void refreshWordGrid();
  void presentDialog();
  void presentPairing();
  // A command pressed by keyboard keeps the keyboard where the person left it; its end is told.
  void holdFocus(QWidget* focused, bool busy);
  void alert(QWidget* message);
  // Whether the settings window, or the pairing sheet over it, is the active window.
  bool active() const;
  // The settings window became or stopped being the active one.
  void windowActivation(bool active);

  SyncSettingsModel model_;
  QtApplicationActivation activation_;
  ObservationToken resignToken_;
  ObservationToken becomeToken_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  std::map<SyncSettingsModel::Section, QWidget*> sections_;
  // The control pressed while a command it started runs, and whether one ran at the last look.
  QPointer<QWidget> pressed_;
  int alerts_ = 0;
  // The failure shown at the last refresh, so that a new one is read out once.
  QString lastError_;
  bool wasBusy_ = false;
  // Whether refresh is changing the controls, which may disable or hide the focused one.
  bool refreshing_ = false;

  QLabel* statusIcon_ = nullptr;
  SyncServerSection* server_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* signInPage_ = nullptr;
  QLabel* signInLate_ = nullptr;
  QLabel* protectedText_ = nullptr;
  QPushButton* cancelSignIn_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* notice_ = nullptr;
  QWidget* lastSyncRow_ = nullptr;
  QLabel* lastSync_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* held_ = nullptr;
  // A row of buttons for each held change this computer has its own version of.
  QWidget* heldRows_ = nullptr;
  std::vector<SyncController::HeldItem> heldShown_;
  QPushButton* resume_ = nullptr;
  QPushButton* returnToOriginal_ = nullptr;
  QPushButton* reconcile_ = nullptr;
  QToolButton* showWords_ = nullptr;
  QWidget* wordGrid_ = nullptr;
  std::vector<std::string> shownCells_;
  QCheckBox* saved_ = nullptr;
  QPushButton* continue_ = nullptr;
  PairingRequests* requests_ = nullptr;
  QCheckBox* pause_ = nullptr;
  QPushButton* syncNow_ = nullptr;
  PasswordTextField* notePassword_ = nullptr;
  PasswordTextField* newNotePassword_ = nullptr;
  QPushButton* resolve_ = nullptr;
  QPushButton* replaceKey_ = nullptr;
  QPushButton* accountSignOut_ = nullptr;
  QLineEdit* deviceName_ = nullptr;
  QPushButton* saveName_ = nullptr;
  QPushButton* connectAnother_ = nullptr;
  QPushButton* addPasskey_ = nullptr;
  QLabel* passkeyCode_ = nullptr;
  QWidget* deviceList_ = nullptr;
  std::optional<std::vector<SyncController::Device>> shownDevices_;
  bool shownBusy_ = false;
  QLabel* noPasskeys_ = nullptr;
  QWidget* passkeyList_ = nullptr;
  std::optional<std::vector<SyncController::Passkey>> shownPasskeys_;
  bool shownPasskeysBusy_ = false;
  QPushButton* reconnectSignOut_ = nullptr;
  QPushButton* reconnect_ = nullptr;
  QPushButton* signIn_ = nullptr;
  QPushButton* recoverAccount_ = nullptr;
  QPushButton* setUpFirst_ = nullptr;
  PasswordTextField* setupCode_ = nullptr;
  QPushButton* create_ = nullptr;
  QWidget* receiverHolder_ = nullptr;
  PairingReceiver* receiver_ = nullptr;
  QPushButton* useRecoveryKey_ = nullptr;
  QPlainTextEdit* words_ = nullptr;
  QPushButton* unlock_ = nullptr;

  QPointer<QMessageBox> box_;
  QPointer<PairingSender> sheet_;
};

}  // namespace kivo
