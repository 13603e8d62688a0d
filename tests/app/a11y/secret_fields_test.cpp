// What a program listening on the accessibility bus hears while a person types a password:
// the mask characters of each change, never a character of the password.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/a11y/accessibility_desktop.h"
#include "app/a11y/bus_listener.h"
#include "app/qt_test_application.h"
#include "common/secret_line_edit.h"
#include "privacyui/password_text_field.h"

namespace kivo::test {

extern AccessibilityDesktop* desktop;

namespace {

bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
  }
  return done();
}

TEST(SecretFieldsTest, TypingAndClearingAPasswordSendsOnlyMaskCharactersOverTheBus) {
  if (desktop == nullptr || !desktop->ready())
    GTEST_SKIP() << "no X server or accessibility bus launcher";
  QtApplication qt;
  ASSERT_TRUE(pumpUntil([] { return QAccessible::isActive(); }))
      << "Qt's accessibility bridge never found the bus";
  AccessibilityBusListener listener;
  ASSERT_TRUE(listener.ready()) << "no listener registered on the accessibility bus";

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // The note password sheets, the locked pane and the sync panes' fields; App Lock's and the
  // backup's; and, to show that the listener hears what a field sends, Qt's own.
  auto* notePassword = new PasswordTextField("Note Password", false, &window);
  auto* appLock = new SecretLineEdit(&window);
  auto* plain = new QLineEdit(&window);
  plain->setEchoMode(QLineEdit::Password);
  for (QWidget* w : {static_cast<QWidget*>(notePassword), static_cast<QWidget*>(appLock),
                     static_cast<QWidget*>(plain)})
    layout->addWidget(w);
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  pumpUntil([&] { return QApplication::activeWindow() == &window; }, 5);

  // The secrets share no character with the control's text.
  const QString secret = "xyzzy-wombat";
  notePassword->setFocus();
  QTest::keyClicks(notePassword, secret);
  QTest::keyClick(notePassword, Qt::Key_Backspace);
  notePassword->update("", true);  // the sheet clears its field
  appLock->setFocus();
  QTest::keyClicks(appLock, secret);
  appLock->setSecretText({});
  plain->setFocus();
  QTest::keyClicks(plain, "CHQ");
  ASSERT_TRUE(pumpUntil([&] { return listener.heardTexts().contains("insert Q"); }))
      << "the listener heard nothing: " << listener.heardTexts().join(" | ").toStdString();

  int masked = 0;
  for (const QString& text : listener.heardTexts()) {
    for (QChar c : secret) EXPECT_FALSE(text.mid(7).contains(c)) << "heard: " << text.toStdString();
    if (!text.endsWith("C") && !text.endsWith("H") && !text.endsWith("Q")) ++masked;
  }
  // Every keystroke was told, as mask characters.
  EXPECT_GE(masked, 2 * secret.size());

  // What a reader asks of the field itself is masked as well.
  notePassword->update(secret.toStdString(), true);
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(notePassword);
  ASSERT_NE(field, nullptr);
  ASSERT_NE(field->textInterface(), nullptr);
  int start = 0;
  int end = 0;
  const QString read =
      field->textInterface()->text(0, secret.size()) + field->text(QAccessible::Value) +
      field->textInterface()->textAtOffset(2, QAccessible::WordBoundary, &start, &end);
  for (QChar c : secret) EXPECT_FALSE(read.contains(c)) << read.toStdString();
}

}  // namespace
}  // namespace kivo::test
