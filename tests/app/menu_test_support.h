#pragma once

#include <QAction>
#include <QMenu>
#include <QString>
#include <QWidget>

#include "menus/menu_mnemonics.h"

namespace kivo::test {

// The title of an item as a person reads it, without its mnemonic mark.
inline QString plainText(const QAction* action) { return MenuMnemonics::plain(action->text()); }

// The menu of that title in a menu bar or a menu; null when there is none.
inline QMenu* menuTitled(QWidget& barOrMenu, const QString& title) {
  for (QAction* action : barOrMenu.actions())
    if (MenuMnemonics::plain(action->text()) == title) return action->menu();
  return nullptr;
}

// The item with that title in the menu or one of its submenus, after the menu was evaluated as
// it is when it opens.
inline QAction* itemTitled(QMenu& menu, const QString& title) {
  emit menu.aboutToShow();
  for (QAction* action : menu.actions()) {
    if (MenuMnemonics::plain(action->text()) == title) return action;
    if (action->menu() != nullptr)
      if (QAction* inner = itemTitled(*action->menu(), title)) return inner;
  }
  return nullptr;
}

}  // namespace kivo::test
