#include "notelist/text_lines.h"

#include <QTextLayout>

namespace kivo {

int secondLineStart(const QString& text, const QFont& font, qreal width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  if (!first.isValid()) {
    layout.endLayout();
    return int(text.size());
  }
  first.setLineWidth(width);
  const int start = first.textStart() + first.textLength();
  layout.endLayout();
  return start;
}

}  // namespace kivo
