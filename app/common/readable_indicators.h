#pragma once

#include <QColor>
#include <QPalette>

namespace kivo {

// The ring of an unchecked radio button, mixed from the window's ground toward its text until it
// stands out from the ground at 3:1, as controls must. The style's own ring is a shade of the
// ground itself, which on a dark ground all but vanishes.
QColor indicatorRing(const QPalette& palette);
// Makes the application's style, when it is Qt's default one, draw radio buttons with that ring;
// once, whichever window asks.
void drawReadableIndicators();

}  // namespace kivo
