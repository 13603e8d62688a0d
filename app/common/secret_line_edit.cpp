#include "common/secret_line_edit.h"

#include <QAccessible>
#include <QStyle>
#include <QStyleOptionFrame>

namespace kivo {
namespace {

int depth = 0;
QAccessible::UpdateHandler outer = nullptr;

void maskedUpdate(QAccessibleEvent* event);

// Hands the event on to whatever would have had it without this filter. Without another
// handler that is Qt's own path, taken again: a table's model change seen inside the window
// would be applied to its cache twice, but no secret field's input changes a table.
void passOn(QAccessibleEvent* event) {
  if (outer != nullptr) {
    outer(event);
    return;
  }
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&maskedUpdate);
}

QString masked(const QLineEdit& edit, qsizetype length) {
  QStyleOptionFrame option;
  option.initFrom(&edit);
  const int mask = edit.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, &edit);
  return QString(length, QChar(mask));
}

void maskedUpdate(QAccessibleEvent* event) {
  const auto* edit = qobject_cast<const QLineEdit*>(event->object());
  if (edit == nullptr || edit->echoMode() == QLineEdit::Normal) return passOn(event);
  switch (event->type()) {
    case QAccessible::TextInserted: {
      const auto* real = static_cast<QAccessibleTextInsertEvent*>(event);
      QAccessibleTextInsertEvent shown(event->object(), real->changePosition(),
                                       masked(*edit, real->textInserted().size()));
      shown.setCursorPosition(real->cursorPosition());
      return passOn(&shown);
    }
    case QAccessible::TextRemoved: {
      const auto* real = static_cast<QAccessibleTextRemoveEvent*>(event);
      QAccessibleTextRemoveEvent shown(event->object(), real->changePosition(),
                                       masked(*edit, real->textRemoved().size()));
      shown.setCursorPosition(real->cursorPosition());
      return passOn(&shown);
    }
    case QAccessible::TextUpdated: {
      const auto* real = static_cast<QAccessibleTextUpdateEvent*>(event);
      QAccessibleTextUpdateEvent shown(event->object(), real->changePosition(),
                                       masked(*edit, real->textRemoved().size()),
                                       masked(*edit, real->textInserted().size()));
      shown.setCursorPosition(real->cursorPosition());
      return passOn(&shown);
    }
    default:
      return passOn(event);
  }
}

}  // namespace

MaskedAccessibleEdits::MaskedAccessibleEdits() {
  if (depth++ == 0) outer = QAccessible::installUpdateHandler(&maskedUpdate);
}

MaskedAccessibleEdits::~MaskedAccessibleEdits() {
  if (--depth == 0) QAccessible::installUpdateHandler(outer);
}

SecretLineEdit::SecretLineEdit(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
}

void SecretLineEdit::setSecretText(const QString& text) {
  MaskedAccessibleEdits masking;
  setText(text);
}

bool SecretLineEdit::event(QEvent* event) {
  MaskedAccessibleEdits masking;
  return QLineEdit::event(event);
}

}  // namespace kivo
