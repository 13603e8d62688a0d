#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "db/observation_token.h"
#include "privacyui/password_sheet_model.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kivo {

class PasswordTextField;

// The dialog of a password sheet model: the kind's title, message and fields, the mismatch,
// warning and failure texts and the button row. It holds no rule of its own; its owner shows it
// window-modal over the window that asked and closes it when the model is dismissed.
class PasswordSheetView final : public QDialog {
  Q_OBJECT
 public:
  static constexpr int sheetWidth = 400;

  PasswordSheetView(std::shared_ptr<PasswordSheetModel> model, QWidget* parent = nullptr);
  ~PasswordSheetView() override;

  const std::shared_ptr<PasswordSheetModel>& model() const noexcept { return model_; }
  const std::vector<PasswordTextField*>& fields() const noexcept { return fields_; }
  QPushButton* primaryButton() const noexcept { return primary_; }
  QPushButton* cancelButton() const noexcept { return cancel_; }
  QPushButton* keyringButton() const noexcept { return keyring_; }
  QLabel* mismatchLabel() const noexcept { return mismatch_; }
  QLabel* errorLabel() const noexcept { return error_; }

  // Escape and the window's close button cancel through the model.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<PasswordSheetModel> model_;
  std::vector<PasswordTextField*> fields_;
  QLabel* mismatch_ = nullptr;
  QLabel* error_ = nullptr;
  // A reason that appeared takes the keyboard once the field it is about is open again.
  bool readOut_ = false;
  QProgressBar* progress_ = nullptr;
  QPushButton* keyring_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* primary_ = nullptr;
  ObservationToken observation_;
};

}  // namespace kivo
