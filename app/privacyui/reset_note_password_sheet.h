#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <memory>

#include "db/observation_token.h"
#include "privacyui/privacy_settings_model.h"

class QLabel;
class QLineEdit;

class QPushButton;

namespace kivo {

// The emergency reset of a forgotten Note Password: the warning, the typed confirmation and
// "Remove Password", and the question whether unsaved edits may be discarded. It keeps no state
// of its own; the privacy pane shows it window-modal over the settings window.
class ResetNotePasswordSheet final : public QDialog {
  Q_OBJECT
 public:
  ResetNotePasswordSheet(std::shared_ptr<PrivacySettingsModel> model, QWidget* parent = nullptr);
  ~ResetNotePasswordSheet() override;

  QLineEdit* confirmationField() const noexcept { return phrase_; }
  QLabel* errorLabel() const noexcept { return error_; }
  QPushButton* removeButton() const noexcept { return remove_; }
  QPushButton* cancelButton() const noexcept { return cancel_; }
  // The discard question while it is up.
  QMessageBox* discardAlert() const { return alert_.data(); }

 private:
  void refresh();
  void run(std::shared_ptr<PrivacySettingsModel::Plan> plan);
  void showDiscardAlert();

  std::shared_ptr<PrivacySettingsModel> model_;
  QLineEdit* phrase_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPointer<QMessageBox> alert_;
  ObservationToken observation_;
};

}  // namespace kivo
