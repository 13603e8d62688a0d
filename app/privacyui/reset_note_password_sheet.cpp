/*
 * Builds a dialog whose widgets mirror a shared settings model. Typing pushes the phrase into the
 * model, and the model's observer calls refresh(), which pushes phrase, error and button state
 * back. The remove button starts run() without a plan; when the model then reports a pending
 * journal discard, the observer raises a second question, and confirming it calls run() again with
 * that plan. The sheet accepts itself only when the model reports the password as removed.
 */
#include "privacyui/reset_note_password_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "privacyui/privacy_style.h"

namespace kivo {

ResetNotePasswordSheet::ResetNotePasswordSheet(std::shared_ptr<PrivacySettingsModel> model,
                                               QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("ResetNotePasswordSheet"));
  if (parent != nullptr) setPalette(sheetPalette(*parent));
  setWindowTitle(QStringLiteral("Reset Note Password"));
  setFixedWidth(400);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(14);

  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  header->addWidget(symbolLabel("dialog-warning", 18, QStyle::SP_MessageBoxWarning, this));
  auto* title = new QLabel(QStringLiteral("Reset Note Password"), this);
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  title->setStyleSheet(QStringLiteral("color: #d70015;"));
  header->addWidget(title, 1);
  stack->addLayout(header);

  auto* warning = new QLabel(
      QStringLiteral("This removes the Note Password for good. Backups and other devices that "
                     "were locked with it still need the old password, and nothing can bring it "
                     "back once it is gone."),
      this);
  warning->setWordWrap(true);
  stack->addWidget(warning);
  auto* kept = new QLabel(
      QStringLiteral("No notes are deleted. To protect a note again later you choose a new "
                     "password."),
      this);
  styleAsSecondary(*kept);
  stack->addWidget(kept);
  stack->addWidget(new QLabel(QStringLiteral("Type \u201creset\u201d to confirm."), this));

  phrase_ = new QLineEdit(this);
  phrase_->setAccessibleName(QStringLiteral("Confirmation"));
  // textEdited fires for the user's typing but not for setText(), so refresh() can write to the
  // field without sending the text back to the model.
  connect(phrase_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_->setResetPhrase(text.toStdString()); });
  stack->addWidget(phrase_);

  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color: #c93400;"));
  stack->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  // Dialog buttons are auto-default unless told otherwise. With both switched off, Return in the
  // phrase field presses neither of them.
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel_);
  remove_ = new QPushButton(QStringLiteral("Remove Password"), this);
  remove_->setAutoDefault(false);
  connect(remove_, &QPushButton::clicked, this, [this] { run(nullptr); });
  buttons->addWidget(remove_);
  stack->addLayout(buttons);

  // The callback holds a bare `this`, so the token must be cancelled before the widgets go. The
  // test of alert_ keeps it to one question at a time when the property is reported again.
  observation_ = model_->observe([this](PrivacySettingsModel::Property property) {
    refresh();
    if (property == PrivacySettingsModel::Property::pendingJournalDiscard &&
        model_->pendingJournalDiscard() && !alert_)
      showDiscardAlert();
  });
  // Shows what the model already holds, so the button and the field are right before the first
  // change.
  refresh();
}

ResetNotePasswordSheet::~ResetNotePasswordSheet() {
  // Cancelled first so that no notification reaches refresh() during destruction. alert_ is null
  // when no question is up, and deleting null does nothing.
  observation_.cancel();
  delete alert_.data();
}

void ResetNotePasswordSheet::refresh() {
  const QString phrase = QString::fromStdString(model_->resetPhrase());
  // setText() moves the cursor to the end, so equal text is left alone. Typing the missing "s"
  // into "reet" leaves the cursor at 3; rewriting "reset" would throw it to 5.
  if (phrase_->text() != phrase) phrase_->setText(phrase);
  const auto& error = model_->resetError();
  error_->setText(error ? QString::fromStdString(*error) : QString());
  error_->setVisible(error.has_value());
  // Also off while a reset is running, so a second click cannot start another one.
  remove_->setEnabled(model_->canReset() && !model_->isResetting());
}

void ResetNotePasswordSheet::run(std::shared_ptr<PrivacySettingsModel::Plan> plan) {
  // The answer may come after the sheet is gone; the QPointer is null then and nothing happens.
  // When the password was not removed the sheet stays open.
  model_->resetPassword(std::move(plan),
                        [sheet = QPointer<ResetNotePasswordSheet>(this)](bool removed) {
                          if (removed && sheet) sheet->accept();
                        });
}

void ResetNotePasswordSheet::showDiscardAlert() {
  // Keeps a reference of its own, because the finished handler clears the model's pending plan
  // before it passes this one to run().
  const std::shared_ptr<PrivacySettingsModel::Plan> plan = model_->pendingJournalDiscard();
  auto* alert = new QMessageBox(
      QMessageBox::Warning, QStringLiteral("Discard unsaved edits and reset?"),
      QStringLiteral("Discard unsaved edits and reset?"), QMessageBox::NoButton, this);
  alert->setInformativeText(
      QString::fromStdString(MissingJournalRecovery::resetWarning(plan->affectedNoteIDs())));
  alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  QPushButton* discard = alert->addButton(QStringLiteral("Discard Unsaved Edits and Reset"),
                                          QMessageBox::DestructiveRole);
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  connect(alert, &QMessageBox::finished, this, [this, alert, discard, plan] {
    // Only the discard button confirms; Cancel, Escape and closing the box all count as no.
    const bool confirmed = alert->clickedButton() == discard;
    model_->clearPendingJournalDiscard();
    if (confirmed) run(plan);
  });
  // Becomes null by itself once the closed box is deleted, which lets the observer ask again.
  alert_ = alert;
  alert->show();
}

}  // namespace kivo
