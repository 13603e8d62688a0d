#include "notelist/text_lines.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QTextLayout>

#include "app/qt_test_application.h"

namespace kivo::test {
namespace {

// Where the second line starts when the whole text is laid out.
int wholeTextSecondStart(const QString& text, const QFont& font, qreal width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  first.setLineWidth(width);
  QTextLine second = layout.createLine();
  if (second.isValid()) second.setLineWidth(width);
  const int start = second.isValid() ? second.textStart() : int(text.size());
  layout.endLayout();
  return start;
}

QString repeated(const QString& piece, int times) {
  QString out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Two lines of a long excerpt break and elide as the whole text would, though only its start is
// laid out: at word boundaries, inside a word longer than a line, in scripts without spaces,
// and for texts shorter than two lines.
TEST(TextLinesTest, TheFirstTwoLinesAreTheWholeTextsFirstTwo) {
  QtApplication qt;
  const QString prose = QStringLiteral(
      "The alpha launch needs a date, a venue and a list of everyone who said they would come; "
      "the beta waits for the review of the second draft, which nobody has read yet, and the "
      "gamma plan is still a sketch on the back of an envelope kept in the drawer by the door "
      "of the old office.");
  const QString texts[] = {
      prose,
      QStringLiteral("short ") + repeated(QStringLiteral("x"), 120) + QStringLiteral(" ") + prose,
      repeated(QStringLiteral("unbroken"), 40),
      repeated(QStringLiteral("a "), 150),
      repeated(QStringLiteral("漢字かな交じり文"), 40),
      repeated(QStringLiteral("שלום עולם "), 30),
      repeated(QStringLiteral("👩‍👩‍👧 family "), 30),
      QStringLiteral("Short"),
      prose.left(70),
      QString(),
  };
  QFont callout = QApplication::font();
  callout.setPointSizeF(std::max<qreal>(6, callout.pointSizeF() - 1));
  for (const QFont& font : {QApplication::font(), callout}) {
    for (const qreal width : {60.0, 180.0, 333.5}) {
      for (const QString& text : texts) {
        SCOPED_TRACE(text.left(20).toStdString() + " at " + std::to_string(width));
        const int start = wholeTextSecondStart(text, font, width);
        const TwoLines lines = firstTwoLines(text, font, width);
        EXPECT_EQ(lines.secondStart, start);
        if (start >= text.size()) {
          EXPECT_EQ(lines.second.text, QString());
          continue;
        }
        const QString rest = text.mid(start);
        const QString shown = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
        EXPECT_EQ(lines.second.text, shown);
        EXPECT_EQ(lines.second.kept, shown == rest ? int(rest.size()) : int(shown.size()) - 1);
      }
    }
  }
}

}  // namespace
}  // namespace kivo::test
