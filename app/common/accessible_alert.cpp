/*
 * Brings a message to a screen reader by an accessibility alert or by moving the keyboard onto it.
 * The second way leaves one event filter on the message, which passes typing on to a retry field;
 * later calls find that filter by its object name and only change its target.
 */
#include "common/accessible_alert.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <atomic>

namespace kivo {
namespace {
std::atomic<int> alertsSent{0};

// Hands what is typed on a message to the field it is about, keyboard and all.
class TypingHandOn : public QObject {
 public:
  TypingHandOn(QWidget* message, QWidget* retry) : QObject(message), retry_(retry) {
    setObjectName(QStringLiteral("typing-hand-on"));
  }
  void setRetry(QWidget* retry) { retry_ = retry; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !retry_ || !retry_->isEnabled() ||
        !retry_->isVisible())
      return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // "a" and Shift+A are handed on; Ctrl+C and Tab, whose text is not printable, stay with the
    // message.
    const bool typed =
        !key->text().isEmpty() && key->text().at(0).isPrint() &&
        !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (!typed && key->key() != Qt::Key_Backspace) return false;
    // The focus moves before the copy is sent, so the field already has the keyboard when the key
    // arrives. Returning true keeps the message from handling the key as well.
    retry_->setFocus(Qt::OtherFocusReason);
    QKeyEvent again(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                    key->count());
    QCoreApplication::sendEvent(retry_, &again);
    return true;
  }

 private:
  QPointer<QWidget> retry_;
};
}  // namespace

void putKeyboardOnMessage(QWidget* message, QWidget* retry) {
  if (message == nullptr) return;
  if (message->focusPolicy() == Qt::NoFocus) message->setFocusPolicy(Qt::ClickFocus);
  // The filter class has no Q_OBJECT, so it is looked up as a plain QObject and then cast.
  auto* handOn = dynamic_cast<TypingHandOn*>(
      message->findChild<QObject*>(QStringLiteral("typing-hand-on"), Qt::FindDirectChildrenOnly));
  if (handOn == nullptr) {
    handOn = new TypingHandOn(message, retry);
    message->installEventFilter(handOn);
  }
  // A null retry also stops an existing filter from handing keys on.
  handOn->setRetry(retry);
  message->setFocus(Qt::OtherFocusReason);
}

void alertAssistiveTechnologies(QWidget* message) {
  if (message == nullptr) return;
  alertsSent.fetch_add(1, std::memory_order_relaxed);
  QAccessibleEvent alert(message, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

int assistiveAlertsSent() noexcept { return alertsSent.load(std::memory_order_relaxed); }

}  // namespace kivo
