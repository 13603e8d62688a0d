#include "notelist/text_lines.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <algorithm>
#include <array>

namespace kivo {
namespace {

// The starts of a text's first four wrapped lines, and how many of them there are.
struct Wrapped {
  std::array<int, 4> starts{};
  int lines = 0;
};

Wrapped wrapLines(const QString& text, const QFont& font, qreal width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  Wrapped wrapped;
  layout.beginLayout();
  while (wrapped.lines < int(wrapped.starts.size())) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    wrapped.starts[std::size_t(wrapped.lines++)] = line.textStart();
  }
  layout.endLayout();
  return wrapped;
}

// A prefix of the text that wraps into four lines breaks its first two where the whole text
// does, and its second and third lines are wider than one line: the elision of the second line
// falls inside them. An excerpt is many lines long while two show, so most of it is never
// shaped. The first guess is four lines of average characters; a guess that falls short doubles.
struct Prefix {
  int secondStart = 0;
  int needed = 0;
};

Prefix twoLinePrefix(const QString& text, const QFont& font, qreal width) {
  const qreal average = std::max<qreal>(1, QFontMetricsF(font).averageCharWidth());
  const int size = int(text.size());
  for (qsizetype guess = qsizetype(4 * std::max<qreal>(width, 1) / average) + 16;;
       guess *= 2) {
    if (guess >= size) {
      const Wrapped whole = wrapLines(text, font, width);
      return {whole.lines >= 2 ? whole.starts[1] : size, size};
    }
    const Wrapped part = wrapLines(text.left(guess), font, width);
    if (part.lines == int(part.starts.size())) return {part.starts[1], part.starts[3]};
  }
}

}  // namespace

ShownLine elidedLine(const QString& text, const QFont& font, qreal width) {
  // The text as it is when it fits: the metrics' elision measures it first.
  ShownLine shown{QFontMetricsF(font).elidedText(text, Qt::ElideRight, width), 0};
  shown.kept = shown.text == text ? int(text.size()) : int(shown.text.size()) - 1;
  return shown;
}

TwoLines firstTwoLines(const QString& text, const QFont& font, qreal width) {
  const Prefix prefix = twoLinePrefix(text, font, width);
  TwoLines lines{prefix.secondStart, {}};
  if (prefix.secondStart >= text.size()) return lines;
  lines.second = elidedLine(text.mid(prefix.secondStart, prefix.needed - prefix.secondStart),
                            font, width);
  // A prefix whose second line fits is the whole rest only when it reaches the end.
  if (lines.second.kept == prefix.needed - prefix.secondStart && prefix.needed < text.size())
    lines.second = elidedLine(text.mid(prefix.secondStart), font, width);
  return lines;
}

}  // namespace kivo
