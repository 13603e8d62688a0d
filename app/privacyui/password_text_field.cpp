#include "privacyui/password_text_field.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <utility>

namespace kivo {

namespace {

// Undo would bring back typed or deleted password text.
bool isHistoryKey(QKeyEvent* event) {
  return event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo);
}

}  // namespace

PasswordTextField::PasswordTextField(const QString& label, bool focusOnAppear, QWidget* parent)
    : SecretLineEdit(parent) {
  setPlaceholderText(label);
  setAccessibleName(label);
  setDragEnabled(false);
  setFixedHeight(fieldHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (onTextChanged) onTextChanged(text.toStdString());
  });
  if (focusOnAppear) {
    // Once the field is laid out in its window; a window closed meanwhile is left alone.
    QTimer::singleShot(0, this, [field = QPointer<PasswordTextField>(this)] {
      if (field && field->isVisible() && field->window() != nullptr) field->setFocus();
    });
  }
}

void PasswordTextField::update(const std::string& text, bool enabled) {
  const QString shown = QString::fromStdString(text);
  // Setting the text also drops the line's own edit history.
  if (this->text() != shown) setSecretText(shown);
  if (isEnabled() == enabled) return;
  // Disabling takes the keyboard away; the field gets it back, so that a retry is typed at once.
  if (!enabled) refocus_ = hasFocus();
  setEnabled(enabled);
  if (enabled && std::exchange(refocus_, false) && isVisible()) setFocus();
}

bool PasswordTextField::event(QEvent* event) {
  // Claim the history keys so that no menu shortcut acts while the field has the keyboard; the
  // key press itself is then dropped.
  if (event->type() == QEvent::ShortcutOverride && isHistoryKey(static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return SecretLineEdit::event(event);
}

void PasswordTextField::keyPressEvent(QKeyEvent* event) {
  if (isHistoryKey(event)) {
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Taken here, so that a dialog's default button does not submit a second time.
    event->accept();
    if (onSubmit) onSubmit();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// Only what cannot reveal or bring back typed text: no undo, redo, cut or copy.
void PasswordTextField::contextMenuEvent(QContextMenuEvent* event) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* paste = menu->addAction(QStringLiteral("Paste"), this, [this] {
    MaskedAccessibleEdits masking;
    this->paste();
  });
  paste->setEnabled(!isReadOnly() && !QGuiApplication::clipboard()->text().isEmpty());
  QAction* remove = menu->addAction(QStringLiteral("Delete"), this, [this] {
    MaskedAccessibleEdits masking;
    del();
  });
  remove->setEnabled(!isReadOnly() && hasSelectedText());
  menu->addSeparator();
  QAction* all = menu->addAction(QStringLiteral("Select All"), this, &QLineEdit::selectAll);
  all->setEnabled(!text().isEmpty());
  menu->popup(event->globalPos());
}

}  // namespace kivo
