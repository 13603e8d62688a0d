#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "db/observation_token.h"
#include "privacyui/locked_note_model.h"

class QLabel;
class QPushButton;

namespace kivo {

class AppEnvironment;
class PasswordTextField;

// What the editor area shows instead of a locked note while the notes are locked: the note's
// title, "This note is locked." and a password field that unlocks every locked note. It holds
// one unit of the vault's authentication depth while it is on screen.
class LockedNoteView final : public QWidget {
  Q_OBJECT
 public:
  LockedNoteView(std::shared_ptr<LockedNoteModel> model, QWidget* parent = nullptr);
  ~LockedNoteView() override;

  const std::shared_ptr<LockedNoteModel>& model() const noexcept { return model_; }
  QLabel* titleLabel() const noexcept { return title_; }
  PasswordTextField* passwordField() const noexcept { return field_; }
  QLabel* errorLabel() const noexcept { return error_; }
  QPushButton* unlockButton() const noexcept { return unlock_; }
  QPushButton* keyringButton() const noexcept { return keyring_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<LockedNoteModel> model_;
  QLabel* title_ = nullptr;
  PasswordTextField* field_ = nullptr;
  QLabel* error_ = nullptr;
  // A reason that appeared takes the keyboard once the field it is about is open again.
  bool readOut_ = false;
  QPushButton* unlock_ = nullptr;
  QPushButton* keyring_ = nullptr;
  ObservationToken observation_;
};

// The pane a host puts over the editor for one locked note: it makes the note's model once and
// keeps it for its life.
class LockedNotePane final : public QWidget {
  Q_OBJECT
 public:
  LockedNotePane(AppEnvironment& environment, const std::string& noteId, QWidget* parent = nullptr);
  LockedNoteView* view() const noexcept { return view_; }
  const std::shared_ptr<LockedNoteModel>& model() const;

 private:
  LockedNoteView* view_;
};

}  // namespace kivo
