/*
 * Lays out the locked-note pane once and from then on pulls its state from the model. Typing and
 * button presses go to the model; a property change comes back to refresh(), which sets the field,
 * the message and the buttons together. Showing and hiding the view opens and closes the model's
 * authentication scope. The outer pane makes the model and fills itself with the view.
 */
#include "privacyui/locked_note_pane.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/accessible_alert.h"
#include "privacyui/password_sheet_model.h"
#include "privacyui/password_text_field.h"
#include "privacyui/privacy_style.h"

namespace kivo {

LockedNoteView::LockedNoteView(std::shared_ptr<LockedNoteModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("LockedNoteView"));
  setAccessibleName(QStringLiteral("Locked note"));
  // Paints its own background, so that what lies behind the pane does not show through.
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(32, 32, 32, 32);
  stack->setSpacing(14);
  stack->addStretch(1);

  QLabel* symbol = lockSymbolLabel(34, palette().color(QPalette::PlaceholderText), this);
  // Decoration only: the text below already says that the note is locked.
  symbol->setAccessibleName(QString());
  stack->addWidget(symbol, 0, Qt::AlignHCenter);

  const std::string& stored = model_->title();
  title_ = new QLabel(
      QString::fromStdString(stored.empty() ? LockedNoteModel::untitledText : stored), this);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  // Caps a long title at two lines: with a line spacing of 24 pixels, at 48.
  title_->setMaximumHeight(QFontMetrics(titleFont).lineSpacing() * 2);
  stack->addWidget(title_);

  auto* locked = new QLabel(QString::fromLatin1(LockedNoteModel::lockedText), this);
  styleAsSecondary(*locked);
  locked->setAlignment(Qt::AlignCenter);
  stack->addWidget(locked);

  field_ = new PasswordTextField(QStringLiteral("Note Password"), true, this);
  field_->setFixedWidth(240);
  field_->onTextChanged = [this](const std::string& text) { model_->setPassword(text); };
  field_->onSubmit = [this] { model_->unlock(); };
  stack->addWidget(field_, 0, Qt::AlignHCenter);

  error_ = new QLabel(this);
  styleAsFailure(*error_);
  error_->setAlignment(Qt::AlignCenter);
  error_->setAccessibleDescription(QStringLiteral("updates frequently"));
  stack->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addStretch(1);
  unlock_ = new QPushButton(QStringLiteral("Unlock"), this);
  unlock_->setDefault(true);
  connect(unlock_, &QPushButton::clicked, this, [this] { model_->unlock(); });
  buttons->addWidget(unlock_);
  keyring_ = new QPushButton(QString::fromLatin1(PasswordSheetModel::keyringButton), this);
  connect(keyring_, &QPushButton::clicked, this, [this] { model_->unlockWithTouchID(); });
  buttons->addWidget(keyring_);
  buttons->addStretch(1);
  stack->addLayout(buttons);
  stack->addStretch(1);

  observation_ = model_->observe([this](LockedNoteModel::Property) { refresh(); });
  // Sets the first state without waiting for a property to change.
  refresh();
}

// A hide event during QWidget's own destruction no longer reaches this class, and the model may
// outlive the view, so the scope is closed here.
LockedNoteView::~LockedNoteView() { model_->closeScope(); }

void LockedNoteView::refresh() {
  // Goes first, since the focus test below is about the field after it was opened again.
  field_->update(model_->password(), !model_->isWorking());
  // Whether a message is new is judged by what the label still shows, so this comes before the
  // label is overwritten. isHidden() is about the label itself: a hidden parent does not make an
  // old message new.
  const auto& error = model_->errorMessage();
  const bool appears =
      error && (error_->isHidden() || error_->text() != QString::fromStdString(*error));
  error_->setText(error ? QString::fromStdString(*error) : QString());
  error_->setVisible(error.has_value());
  if (appears) {
    alertAssistiveTechnologies(error_);
    readOut_ = true;
  }
  // The reason is read out with the keyboard on it; typing goes on in the emptied field, which
  // had the keyboard back.
  if (readOut_ && !model_->isWorking()) {
    // The flag bridges two refreshes: a wrong password first arrives with isWorking true, which
    // sets it, and the refresh with isWorking false uses it up. If another control has the
    // keyboard, it stays there.
    readOut_ = false;
    if (error && field_->hasFocus()) putKeyboardOnMessage(error_, field_);
  }
  unlock_->setEnabled(model_->canUnlock());
  keyring_->setVisible(model_->canUseTouchID());
  keyring_->setEnabled(!model_->isWorking());
}

void LockedNoteView::showEvent(QShowEvent* event) {
  // A second show without a hide adds nothing: an open scope stays at one unit.
  model_->openScope();
  refresh();
  QWidget::showEvent(event);
}

void LockedNoteView::hideEvent(QHideEvent* event) {
  model_->closeScope();
  QWidget::hideEvent(event);
}

LockedNotePane::LockedNotePane(AppEnvironment& environment, const std::string& noteId,
                               QWidget* parent)
    : QWidget(parent), view_(new LockedNoteView(LockedNoteModel::make(environment, noteId), this)) {
  setObjectName(QStringLiteral("LockedNotePane"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
}

const std::shared_ptr<LockedNoteModel>& LockedNotePane::model() const { return view_->model(); }

}  // namespace kivo
