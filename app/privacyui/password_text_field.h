#pragma once

#include <QString>
#include <functional>
#include <string>

#include "common/secret_line_edit.h"

namespace kivo {

// The single-line field in which a Note Password is typed: its text shows as bullets, nothing of
// it enters an undo history or leaves through copy, drag or the accessibility bus, Return submits,
// and it can ask for the keyboard when it appears. The owner's model holds the text; the field
// mirrors it.
class PasswordTextField final : public SecretLineEdit {
  Q_OBJECT
 public:
  static constexpr int fieldHeight = 22;

  // `label` is the placeholder and the accessible name.
  PasswordTextField(const QString& label, bool focusOnAppear, QWidget* parent = nullptr);

  // Return or Enter: called once; nothing is inserted.
  std::function<void()> onSubmit;
  // Every change the user makes, with the field's new text.
  std::function<void(const std::string&)> onTextChanged;

  // Shows the model's text and enabled state; a text already shown is left alone.
  void update(const std::string& text, bool enabled);

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // Whether the field had the keyboard when it was last disabled.
  bool refocus_ = false;
};

}  // namespace kivo
