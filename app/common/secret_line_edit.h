#pragma once

#include <QLineEdit>
#include <QString>

namespace kivo {

// While one lives, the accessibility events about a line edit that does not show its text
// carry its mask characters in place of the text they insert, remove or replace. Qt's line edit
// puts its real text in those events even while it shows bullets, and an assistive program, or
// any program listening on the accessibility bus, would receive every typed character. Other
// events pass unchanged.
class MaskedAccessibleEdits final {
 public:
  MaskedAccessibleEdits();
  ~MaskedAccessibleEdits();
  MaskedAccessibleEdits(const MaskedAccessibleEdits&) = delete;
  MaskedAccessibleEdits& operator=(const MaskedAccessibleEdits&) = delete;
};

// A line edit for a secret (a password, a setup code): it shows bullets, and everything that
// can change its text (input of every kind and setSecretText) runs under MaskedAccessibleEdits.
// What reads it (its text, the text at an offset, its value) already gets the bullets.
class SecretLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit SecretLineEdit(QWidget* parent = nullptr);

  void setSecretText(const QString& text);

 protected:
  bool event(QEvent* event) override;
};

}  // namespace kivo
