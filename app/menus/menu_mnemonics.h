#pragma once

#include <QChar>
#include <QString>
#include <map>

class QMenu;
class QMenuBar;

namespace kivo {

// The keyboard's way into the menus, as the desktop's own applications have it: Alt and the
// underlined letter opens a menu of the bar, the underlined letter picks an item of an open
// menu. One table per menu gives the letters of its fixed items; an item no table names (a
// template, a type, a tag) takes the first letter still free in its menu, word starts first.
struct MenuMnemonics {
  MenuMnemonics() = delete;

  using Table = std::map<QString, QChar>;
  // By menu title; the bar's own titles are the table of "".
  static const std::map<QString, Table>& tables();

  // The title with '&' before the first `letter` in it (any case) and its own '&' doubled; the
  // title alone when it does not hold the letter.
  static QString marked(const QString& title, QChar letter);
  // The title as a person reads it: marks taken out, "&&" back to "&".
  static QString plain(const QString& text);
  // The letter marked in a text, or a null character.
  static QChar mnemonic(const QString& text);

  // Marks every item of the menu and its submenus; again each time one of them opens, since
  // items are added and retitled as menus are evaluated.
  static void apply(QMenu& menu);
  static void apply(QMenuBar& bar);
};

}  // namespace kivo
