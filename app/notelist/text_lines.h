#pragma once

#include <QFont>
#include <QString>

namespace kivo {

// `text` on one line of `width`: as it shows, elided at the end when it does not fit, and how
// many of its characters come before the ellipsis (all of them when it fits).
struct ShownLine {
  QString text;
  int kept = 0;
};
ShownLine elidedLine(const QString& text, const QFont& font, qreal width);

// The first two lines of `text` wrapped at `width`, at word boundaries or inside a word longer
// than a line: where the second starts (the text's length when it fits on one line), and the
// second as it shows, elided at the end when more would follow. Only as much of the text as
// those two lines need is laid out.
struct TwoLines {
  int secondStart = 0;
  ShownLine second;
};
TwoLines firstTwoLines(const QString& text, const QFont& font, qreal width);

}  // namespace kivo
