#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>

namespace kivo::test {

// Toggles the button as a screen reader does: through its accessible element's toggle action,
// which changes the check state without a click.
inline void assistiveToggle(QAbstractButton* button) {
  ASSERT_NE(button, nullptr);
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(element, nullptr);
  QAccessibleActionInterface* actions = element->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()))
      << button->text().toStdString() << ": " << actions->actionNames().join(", ").toStdString();
  actions->doAction(QAccessibleActionInterface::toggleAction());
}

}  // namespace kivo::test
