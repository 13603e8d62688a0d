#include "notelist/note_row_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "foundation/app_paths.h"
#include "library/library_model.h"
#include "notelist/note_list_model.h"
#include "notelist/note_list_texts.h"
#include "notelist/symbol_images.h"
#include "notelist/text_lines.h"
#include "notelist/thumbnail_loader.h"
#include "search/search_offsets.h"

namespace kivo {
namespace {

constexpr int kPaddingV = 5;
constexpr int kPaddingH = 12;
constexpr int kColumnSpacing = 3;
constexpr int kStackSpacing = 10;

// A test or bench run that sets KIVONOTES_TEST_REPORT_FIRST_ROWS=1 hears on standard error when
// the first row with its note's text reaches the screen, and again each time the list has taken
// other rows and the first of them is painted with its text, so that a launch and a change of
// scope can be timed from outside the process.
void reportRowsPainted(std::uint64_t listGeneration) {
  static const bool asked = [] {
    const char* flag = std::getenv("KIVONOTES_TEST_REPORT_FIRST_ROWS");
    return AppPaths::isTestRun() && flag != nullptr && std::string_view(flag) == "1";
  }();
  static std::uint64_t reportedGeneration = 0;
  static bool reportedFirst = false;
  if (!asked || listGeneration == reportedGeneration) return;
  reportedGeneration = listGeneration;
  const bool first = !std::exchange(reportedFirst, true);
  // The painted frame is flushed to the window once this paint returns.
  QTimer::singleShot(0, [first] {
    if (first) std::fputs("note list painted its first rows\n", stderr);
    std::fputs("note list painted new rows\n", stderr);
    std::fflush(stderr);
  });
}

QFont titleFont(const QFont& base) {
  QFont f(base);
  f.setWeight(QFont::DemiBold);
  return f;
}
QFont sized(const QFont& base, qreal delta) {
  QFont f(base);
  if (f.pointSizeF() > 0) f.setPointSizeF(std::max<qreal>(6, f.pointSizeF() + delta));
  return f;
}
QFont calloutFont(const QFont& base) { return sized(base, -1); }
QFont captionFont(const QFont& base) { return sized(base, -2); }
QFont caption2Font(const QFont& base) { return sized(base, -2.5); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Draws `text` with its marks in one line of `width`, elided at the end.
void drawMarkedLine(QPainter& p, const QFont& font, const QString& text,
                    const QList<QTextLayout::FormatRange>& marks, const QPointF& topLeft,
                    qreal width, const QColor& color) {
  const QFontMetricsF metrics(font);
  QString shown = text;
  if (metrics.horizontalAdvance(text) > width)
    shown = metrics.elidedText(text, Qt::ElideRight, width);
  QList<QTextLayout::FormatRange> kept;
  // An elided line keeps a prefix of the text; marks past it are cut at the ellipsis.
  const int prefix = shown == text ? int(text.size()) : int(shown.size()) - 1;
  for (QTextLayout::FormatRange range : marks) {
    if (range.start >= prefix) continue;
    range.length = std::min(range.length, prefix - range.start);
    kept << range;
  }
  QTextLayout layout(shown, font);
  layout.setFormats(kept);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (line.isValid()) line.setLineWidth(width);
  layout.endLayout();
  p.setPen(color);
  layout.draw(&p, topLeft);
}

QList<QTextLayout::FormatRange> shifted(const QList<QTextLayout::FormatRange>& marks, int from) {
  QList<QTextLayout::FormatRange> out;
  for (QTextLayout::FormatRange range : marks) {
    const int end = range.start + range.length;
    if (end <= from) continue;
    range.start = std::max(0, range.start - from);
    range.length = end - from - range.start;
    out << range;
  }
  return out;
}

// Up to two lines, the second elided when more would follow.
void drawMarkedLines(QPainter& p, const QFont& font, const QString& text,
                     const QList<QTextLayout::FormatRange>& marks, const QPointF& topLeft,
                     qreal width, const QColor& color) {
  if (text.isEmpty()) return;
  const int secondStart = secondLineStart(text, font, width);
  const QFontMetricsF metrics(font);
  drawMarkedLine(p, font, text.left(secondStart), marks, topLeft, width, color);
  if (secondStart >= text.size()) return;
  drawMarkedLine(p, font, text.mid(secondStart), shifted(marks, secondStart),
                 topLeft + QPointF(0, metrics.lineSpacing()), width, color);
}

}  // namespace

QList<QTextLayout::FormatRange> searchMarks(const std::vector<std::string>& terms,
                                            const QString& text, const QColor& highlight) {
  QList<QTextLayout::FormatRange> marks;
  if (terms.empty() || text.isEmpty()) return marks;
  for (const SearchOffsets::Range& range : SearchOffsets::ranges(terms, text.toStdString())) {
    // Ranges are UTF-16 offsets, as QString counts; one that does not fit the text is skipped.
    if (range.lower < 0 || range.upper <= range.lower || range.upper > text.size()) continue;
    QTextLayout::FormatRange mark;
    mark.start = int(range.lower);
    mark.length = int(range.upper - range.lower);
    if (highlight.isValid())
      mark.format.setBackground(highlight);
    else
      mark.format.setFontUnderline(true);
    marks << mark;
  }
  return marks;
}

NoteRowDelegate::NoteRowDelegate(LibraryModel& library, NoteListModel& rows,
                                 ThumbnailLoader& thumbnails, QObject* parent)
    : QStyledItemDelegate(parent), library_(library), rows_(rows), thumbnails_(thumbnails) {}

QSize NoteRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QFont& base = option.font;
  const int height = kPaddingV + QFontMetrics(titleFont(base)).lineSpacing() + kColumnSpacing +
                     2 * QFontMetrics(calloutFont(base)).lineSpacing() + kColumnSpacing +
                     QFontMetrics(captionFont(base)).lineSpacing() + 2 + kPaddingV;
  return {200, std::max(height, thumbnailSide + 2 * kPaddingV)};
}

void NoteRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  QStyleOptionViewItem background(option);
  initStyleOption(&background, index);
  background.text.clear();
  background.features &= ~QStyleOptionViewItem::HasDisplay;
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

  const int row = index.row();
  if (row == rows_.rowCount() - 1 && onLastRowShown) QTimer::singleShot(0, this, onLastRowShown);

  const bool selected = option.state & QStyle::State_Selected;
  // The selection of the list that has the keyboard is drawn emphasised.
  const bool emphasised = selected && widget && widget->hasFocus();
  const QPalette& palette = option.palette;
  QColor primary = palette.color(QPalette::Text);
  QColor secondary = palette.color(QPalette::PlaceholderText);
  QColor highlight = searchHighlight;
  QColor pinColour = palette.color(QPalette::Link);
  if (emphasised) {
    primary = secondary = palette.color(QPalette::HighlightedText);
  }
  if (selected) {
    highlight = QColor();
    pinColour = secondary;
  }

  const std::optional<NoteListItem> cached = rows_.item(row);
  const NoteListItem item = cached ? *cached : rows_.keyItem(row);
  if (cached) reportRowsPainted(rows_.generation());
  const QRect box = option.rect.adjusted(kPaddingH, kPaddingV, -kPaddingH, -kPaddingV);
  painter->save();
  painter->setClipRect(option.rect);

  // Thumbnail on the right, for notes that may show one.
  int textRight = box.right();
  if (const auto path = rowThumbnailPath(library_.environment().paths().root, item)) {
    const QRectF square(box.right() - thumbnailSide + 1, box.top(), thumbnailSide, thumbnailSide);
    QPainterPath clip;
    clip.addRoundedRect(square, 6, 6);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(clip, palette.color(QPalette::Mid));
    const auto image = thumbnails_.thumbnail(qs(item.id), qs(*item.firstImageFilename));
    if (image && !image->isNull()) {
      painter->setClipPath(clip);
      const QSizeF fitted =
          QSizeF(image->size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
      const QRectF target(square.center() - QPointF(fitted.width() / 2, fitted.height() / 2),
                          fitted);
      painter->setRenderHint(QPainter::SmoothPixmapTransform);
      painter->drawImage(target, *image);
    }
    painter->restore();
    textRight = int(square.left()) - kStackSpacing;
  }
  const qreal width = std::max(10, textRight - box.left());
  const std::vector<std::string> terms =
      library_.search().isActive() ? library_.search().terms() : std::vector<std::string>{};

  // Title line, its symbols at the trailing edge: lock, captured, pin.
  const QFont title = titleFont(option.font);
  const QFontMetricsF titleMetrics(title);
  const qreal symbolSide = QFontMetricsF(caption2Font(option.font)).height();
  std::vector<std::pair<std::string_view, QColor>> symbols;
  if (item.isLocked) symbols.emplace_back("lock.fill", secondary);
  if (item.captureSource) symbols.emplace_back("tray.and.arrow.down", secondary);
  if (item.isPinned) symbols.emplace_back("pin.fill", pinColour);
  const qreal symbolsWidth =
      symbols.empty() ? 0 : 4 + symbols.size() * symbolSide + (symbols.size() - 1) * 4;
  qreal y = box.top();
  if (cached) {
    const bool untitled = item.title.empty();
    const QString text = untitled ? QStringLiteral("Untitled") : qs(item.title);
    drawMarkedLine(
        *painter, title, text,
        untitled ? QList<QTextLayout::FormatRange>{} : searchMarks(terms, text, highlight),
        QPointF(box.left(), y), width - symbolsWidth, untitled ? secondary : primary);
  }
  qreal x = box.left() + width - symbolsWidth + 4;
  const qreal symbolTop = y + (titleMetrics.height() - symbolSide) / 2;
  for (const auto& [name, colour] : symbols) {
    paintSymbol(*painter, QRectF(x, symbolTop, symbolSide, symbolSide), name, colour);
    x += symbolSide + 4;
  }
  y += titleMetrics.lineSpacing() + kColumnSpacing;

  // Excerpt: never for a locked note.
  const QFont callout = calloutFont(option.font);
  if (cached && !item.isLocked && !item.subtitle.empty()) {
    QString text = qs(item.subtitle);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    drawMarkedLines(*painter, callout, text, searchMarks(terms, text, highlight),
                    QPointF(box.left(), y), width, secondary);
  }
  y += 2 * QFontMetricsF(callout).lineSpacing() + kColumnSpacing;

  // Meta line: type badge, then the relative date.
  const QFont caption = captionFont(option.font);
  const QFontMetricsF captionMetrics(caption);
  qreal mx = box.left();
  if (item.noteType) {
    const QFont badge = caption2Font(option.font);
    const QFontMetricsF badgeMetrics(badge);
    const QString text = qs(std::string(kivo::title(*item.noteType)));
    const QRectF capsule(mx, y + (captionMetrics.height() - badgeMetrics.height() - 2) / 2,
                         badgeMetrics.horizontalAdvance(text) + 12, badgeMetrics.height() + 2);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor stroke = secondary;
    stroke.setAlphaF(stroke.alphaF() * 0.5f);
    painter->setPen(QPen(stroke, 1));
    painter->drawRoundedRect(capsule.adjusted(0.5, 0.5, -0.5, -0.5), capsule.height() / 2,
                             capsule.height() / 2);
    painter->setFont(badge);
    painter->setPen(secondary);
    painter->drawText(capsule, Qt::AlignCenter, text);
    painter->restore();
    mx = capsule.right() + 6;
  }
  const std::string date = relativeDatePhrase(rowDate(item, library_.sort()),
                                              library_.currentDate(), RelativeDateStyle::named);
  painter->setFont(caption);
  painter->setPen(secondary);
  painter->drawText(QRectF(mx, y, box.left() + width - mx, captionMetrics.height()),
                    Qt::AlignLeft | Qt::AlignVCenter, qs(date));
  painter->restore();
}

}  // namespace kivo
