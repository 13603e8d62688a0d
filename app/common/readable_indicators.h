#pragma once

#include <QColor>
#include <QPalette>

namespace kivo {

// The ring of a radio button or the edge of a check box, mixed from the window's ground toward its
// text until it stands out from the ground at 3:1, as controls must. The style's own is a shade
// of the ground itself, which on a dark ground all but vanishes.
QColor indicatorRing(const QPalette& palette);
// The ring around a push button that has the keyboard, which stands out at 3:1 from the button
// and the grounds around it.
QColor focusRing(const QPalette& palette);
// Makes the application's style, when it is Qt's default one, draw radio buttons and check boxes
// with that ring, and push buttons that have the keyboard with theirs; once, whichever window
// asks.
void drawReadableIndicators();

}  // namespace kivo
