/*
 * Asks for a note's title in a modal dialog and turns the way it ended into an optional string.
 * askTemplateTitle runs the dialog, then reads answer(), which relies on the result that accept or
 * reject left behind.
 */
#include "quickopen/template_title_prompt.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "quickopen/quick_open_texts.h"

namespace kivo {

TemplateTitlePrompt::TemplateTitlePrompt(const std::string& templateName, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QuickOpenTexts::titlePromptMessage);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  message_ = new QLabel(QuickOpenTexts::titlePromptMessage, this);
  QFont bold = message_->font();
  bold.setBold(true);
  message_->setFont(bold);
  message_->setTextFormat(Qt::PlainText);
  informative_ = new QLabel(informativeText(templateName), this);
  // Plain text keeps Qt from guessing at markup, so a template named "<b>Plan</b>" is shown with
  // its tags.
  informative_->setTextFormat(Qt::PlainText);
  informative_->setWordWrap(true);
  field_ = new QLineEdit(this);
  field_->setPlaceholderText(QuickOpenTexts::titleField);
  field_->setAccessibleName(QuickOpenTexts::titleField);
  field_->setFixedSize(280, 24);
  layout->addWidget(message_);
  layout->addWidget(informative_);
  layout->addWidget(field_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(QuickOpenTexts::cancelButton, this);
  create_ = new QPushButton(QuickOpenTexts::createButton, this);
  create_->setDefault(true);
  // An empty field emits no textChanged at the start, so the initial state is set by hand. While
  // disabled, the default button also ignores Return.
  create_->setEnabled(false);
  buttons->addWidget(cancel_);
  buttons->addWidget(create_);
  layout->addLayout(buttons);
  connect(field_, &QLineEdit::textChanged, this,
          [this](const QString& text) { create_->setEnabled(!text.trimmed().isEmpty()); });
  connect(create_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  field_->setFocus(Qt::OtherFocusReason);
}

QString TemplateTitlePrompt::informativeText(const std::string& templateName) {
  if (templateName.empty()) return QuickOpenTexts::titlePromptNoName;
  return QString::fromUtf8("The template \u201c") + QString::fromStdString(templateName) +
         QString::fromUtf8("\u201d asks for a title.");
}

std::optional<std::string> TemplateTitlePrompt::answer() const {
  if (result() != QDialog::Accepted) return std::nullopt;
  const QString text = field_->text().trimmed();
  // Checked again because accept() can be called without going through the button.
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

std::optional<std::string> askTemplateTitle(const std::string& templateName) {
  // With no active window the parent is null and the dialog stands alone. The answer is a copy, so
  // it outlives the prompt.
  TemplateTitlePrompt prompt(templateName, QApplication::activeWindow());
  prompt.exec();
  return prompt.answer();
}

}  // namespace kivo
