#pragma once

#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace kivo {

// Where a window of `frame` goes within a screen's `available` area: no larger than the area,
// moved inside it, and centred on it when `centre` (a window that was never placed).
QRect placedFrame(QRect frame, const QRect& available, bool centre);

// The screen a new top-level window belongs to: its parent's, else the active window's, else
// the one under the pointer, else the primary.
QScreen* screenForNewWindow(const QWidget& window);

// The height the content of a new top-level window may take on the screen it opens on: the
// available height less the window manager's frame, as it framed another window of this
// application (none before the first is framed).
int contentRoom(const QWidget& window);

// Gives `widget` the minimum size `minimum` where its window's screen has room for it, and the
// room there is where it has less (a small screen, or a large scale): a window never needs more
// than the available area of its screen. Worked out again as the window is placed and whenever it
// moves to another screen.
void setMinimumWithinScreen(QWidget& widget, QSize minimum);

// Sizes and moves a top-level window into the available area of its screen before it is first
// shown; a window manager that does not centre new windows would leave it at the top left, or
// partly off a small screen.
void placeOnScreen(QWidget& window);

// Sizes a window to its content, the height measured at the width the window takes. adjustSize()
// measures wrapping text at the width the text would like: in a window of a narrower fixed width
// the text then needs more lines than the window has room for, and the last ones are cut.
void fitToContent(QWidget& window);

// Drops what the layouts under `root` measured: a text changed a moment ago reaches the layouts
// above its own only when the events that say so come, and until then they answer with the
// heights of the text before.
void forgetMeasurements(QWidget& root);

}  // namespace kivo
