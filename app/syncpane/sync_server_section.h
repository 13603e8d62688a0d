#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <thread>

#include "syncpane/sync_server_form.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kivo {

// The chooser of a sync server's certificate file over `parent`, sized for its screen; not open.
QFileDialog* certificateChooser(QWidget* parent);

// The Sync tab's server rows: the address field with the reason it cannot be one, the check
// that reaches the server before it is saved, and the certificate of a server with its own.
class SyncServerSection final : public QWidget {
  Q_OBJECT
 public:
  // `saved` runs after a server was saved, for the tab to show what follows.
  SyncServerSection(SyncController& sync, std::function<void()> saved, QWidget* parent = nullptr);
  ~SyncServerSection() override;

  // Redraws from the form and the controller.
  void refresh();
  // Trusts the certificate in this file for the server (the button's file dialog ends here);
  // false, with the reason shown, when the file holds none.
  bool chooseCertificateFile(const QString& path);
  // Opens the certificate chooser over the settings window (the button does); the open one when
  // it is up already.
  QFileDialog* askForCertificateFile();
  // How often a result was put to assistive technologies as an alert (the offscreen platform
  // delivers no events to look at).
  int announcements() const noexcept { return announcements_; }

 private:
  void startCheck();
  void save();
  void announceResult();

  SyncServerForm form_;
  std::function<void()> saved_;
  QLabel* intro_;
  QLineEdit* address_;
  QLabel* problem_;
  QPushButton* check_;
  QLabel* result_;
  QPushButton* chooseCertificate_;
  QPushButton* forgetCertificate_;
  QLabel* fingerprint_;
  QPushButton* save_;
  QLabel* signedIn_;
  int announcements_ = 0;
  QPointer<QFileDialog> certificateDialog_;
  // The check in flight; its stop ends the request when the tab closes.
  std::jthread checker_;
};

}  // namespace kivo
