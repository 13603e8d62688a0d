#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <optional>
#include <string>

namespace kivo {

// The modal question for the title a template asks for: "Create" stays disabled until the
// field holds a visible character.
class TemplateTitlePrompt final : public QDialog {
  Q_OBJECT
 public:
  explicit TemplateTitlePrompt(const std::string& templateName, QWidget* parent = nullptr);

  QLineEdit* field() const noexcept { return field_; }
  QPushButton* createButton() const noexcept { return create_; }
  QPushButton* cancelButton() const noexcept { return cancel_; }
  QLabel* messageLabel() const noexcept { return message_; }
  QLabel* informativeLabel() const noexcept { return informative_; }
  // The trimmed answer after "Create"; nothing after "Cancel" or an answer of white space.
  std::optional<std::string> answer() const;

  static QString informativeText(const std::string& templateName);

 private:
  QLineEdit* field_;
  QPushButton* create_;
  QPushButton* cancel_;
  QLabel* message_;
  QLabel* informative_;
};

// Runs the prompt on the main thread until it ends.
std::optional<std::string> askTemplateTitle(const std::string& templateName);

}  // namespace kivo
