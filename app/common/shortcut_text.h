#pragma once

#include <QKeySequence>
#include <QMenu>
#include <QString>

namespace kivo {

// A shortcut as this desktop writes it: the modifiers held in the order Ctrl, Alt, Shift, Super,
// then the key (`key` as given, "?" for one without a name). Qt's own words name Super "Meta" and
// put it first.
QString desktopShortcutText(Qt::KeyboardModifiers modifiers, const QString& key);
// Each combination of the sequence in those words, separated by ", ".
QString desktopShortcutText(const QKeySequence& sequence);
// Makes the menu show its items' shortcuts in the desktop's words, and scroll where it is taller
// than its screen.
void showDesktopShortcutText(QMenu& menu);

}  // namespace kivo
