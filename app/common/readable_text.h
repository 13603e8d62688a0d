#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QPalette>

namespace kivo {

// The contrast of two colours as the accessibility guidelines measure it, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// `color`, moved toward `text` as far as it takes to read on `background` at 4.5:1.
QColor readableOn(QColor color, const QColor& background, const QColor& text);
// The ground texts may lie on in a window of `palette`: the style raises tab panes and group
// boxes a little above the window's own ground, toward its text.
QColor raisedGround(const QPalette& palette);
// A text colour of the label's own (a warning in orange), made to read on the ground of its
// palette, and made again whenever that palette changes, as on a switch between Light and Dark.
// An invalid colour gives the label back its palette's text colour.
void tintText(QLabel& label, const QColor& color);
// The same for a button's text (a destructive action in red), on the button's own ground, while
// it may be pressed.
void tintButtonText(QAbstractButton& button, const QColor& color);

}  // namespace kivo
