#pragma once

#include <QDialog>
#include <QWidget>
#include <memory>
#include <string>

#include "db/observation_token.h"
#include "pairingui/renewed_rows.h"
#include "pairingui/sending_confirmation_model.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace kivo {

// A section whose rows are made anew on every change, and which knows whether its window is
// the active one: the sections below build no secret while it is not.
class PairingSection : public QWidget {
 public:
  explicit PairingSection(QWidget* parent = nullptr);
  bool windowActive() const noexcept { return active_; }
  // What the window's activation tells the section; tests call it directly.
  void setWindowActive(bool active);

 protected:
  bool event(QEvent* event) override;
  void rebuild();
  virtual void build(QVBoxLayout& rows) = 0;
  virtual void activeChanged(bool) {}

 private:
  std::unique_ptr<RenewedRows> rows_;
  bool active_ = false;
};

// The connected device's comparison of the six words, and approving the key's sending.
class SendingConfirmation final : public PairingSection {
 public:
  explicit SendingConfirmation(SyncController& sync, QWidget* parent = nullptr);
  SendingConfirmationModel& model() noexcept { return model_; }

 protected:
  void build(QVBoxLayout& rows) override;
  void activeChanged(bool active) override { model_.setActive(active); }

 private:
  SendingConfirmationModel model_;
};

// "Device Connection Request": the new devices asking for the key, or the comparison.
class PairingRequests final : public PairingSection {
 public:
  explicit PairingRequests(SyncController& sync, QWidget* parent = nullptr);

 protected:
  void build(QVBoxLayout& rows) override;
  void activeChanged(bool active) override;

 private:
  SyncController& sync_;
  // Kept across rebuilds, so a tick survives a change of `busy`.
  std::unique_ptr<SendingConfirmation> confirmation_;
  ObservationToken token_;
};

// The sheet "Connect Another Device": the requests, a pasted pairing code, the comparison.
class PairingSender final : public QDialog {
 public:
  // The narrowest the sheet is where its screen has room: its texts wrap at this width.
  static constexpr int kMinimumWidth = 480;
  explicit PairingSender(SyncController& sync, QWidget* parent = nullptr);
  // The sheet's sections, which follow its window's activation; tests call it directly.
  void setWindowActive(bool active);
  const std::string& code() const noexcept { return code_; }

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void reject() override;

 private:
  void update();
  // As tall as its rows need at the width it has, within its screen.
  void fitToRows();

  SyncController& sync_;
  std::string code_;
  bool active_ = false;
  PairingRequests* requests_ = nullptr;
  QWidget* connect_ = nullptr;
  QWidget* codeEntry_ = nullptr;
  QPlainTextEdit* codeField_ = nullptr;
  QPushButton* send_ = nullptr;
  QWidget* compare_ = nullptr;
  SendingConfirmation* confirmation_ = nullptr;
  QWidget* progress_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* close_ = nullptr;
  ObservationToken token_;
};

}  // namespace kivo
