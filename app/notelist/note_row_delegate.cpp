/*
 * Paints one row of the note list: title and symbols, up to two excerpt lines, a badge and date
 * line, and a thumbnail at the right. paint() fetches the note from the rows model; once its texts
 * are there, the row goes through a picture cache that calls drawRow() for the actual drawing.
 * lookOf() gathers what that drawing depends on, so anything new that drawRow() reads needs a
 * place there too. drawRow() in turn takes its shaped text from rowTexts(), which keeps one set of
 * layouts per note and lays out again only when an input differs.
 */
#include "notelist/note_row_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// These gaps are used by both sizeHint() and drawRow(): the height given there has to hold the
// lines drawn here, so a line or gap added to one belongs in the other.
constexpr int kPaddingV = 5;
constexpr int kPaddingH = 12;
// Vertical gap between the title, excerpt and meta lines.
constexpr int kColumnSpacing = 3;
// Horizontal gap between the text and the thumbnail.
constexpr int kStackSpacing = 10;

// A test or bench run that sets KIVONOTES_TEST_REPORT_FIRST_ROWS=1 hears on standard error when
// the first row with its note's text reaches the screen, and again each time the list has taken
// other rows and the first of them is painted with its text, so that a launch and a change of
// scope can be timed from outside the process.
void reportRowsPainted(std::uint64_t listGeneration) {
  // Evaluated at the first call only; a later change of the environment variable goes unnoticed.
  static const bool asked = [] {
    const char* flag = std::getenv("KIVONOTES_TEST_REPORT_FIRST_ROWS");
    return AppPaths::isTestRun() && flag != nullptr && std::string_view(flag) == "1";
  }();
  // Starts at 0, so a first list whose generation is 0 reports nothing.
  static std::uint64_t reportedGeneration = 0;
  static bool reportedFirst = false;
  if (!asked || listGeneration == reportedGeneration) return;
  reportedGeneration = listGeneration;
  const bool first = !std::exchange(reportedFirst, true);
  // The painted frame is flushed to the window once this paint returns.
  QTimer::singleShot(0, [first] {
    // The very first report writes both lines, later ones only the second.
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

// `text` with its marks laid out in one line of `width`, elided at the end; marks past what
// shows are cut at the ellipsis.
std::unique_ptr<QTextLayout> markedLine(const QFont& font, const ShownLine& shown,
                                        const QList<QTextLayout::FormatRange>& marks,
                                        qreal width) {
  QList<QTextLayout::FormatRange> kept;
  for (QTextLayout::FormatRange range : marks) {
    // Marks starting past the kept text go, and one that straddles its end is shortened: with 10
    // characters kept, a mark at 8 of length 5 becomes length 2.
    if (range.start >= shown.kept) continue;
    range.length = std::min(range.length, shown.kept - range.start);
    kept << range;
  }
  auto layout = std::make_unique<QTextLayout>(shown.text, font);
  // Kept shaped: the row is drawn from this layout at every paint until its texts change.
  layout->setCacheEnabled(true);
  layout->setFormats(kept);
  QTextOption option;
  // The text was already cut to fit, and only one line is created below; wrapping on a rounding
  // difference would lose the last word.
  option.setWrapMode(QTextOption::NoWrap);
  layout->setTextOption(option);
  layout->beginLayout();
  QTextLine line = layout->createLine();
  if (line.isValid()) line.setLineWidth(width);
  layout->endLayout();
  return layout;
}

// Rebases marks on a whole text to the part that starts at `from`. With `from` 20, a mark at 18 of
// length 5 ends at 23 and becomes start 0, length 3; one at 25 of length 4 becomes start 5, length
// 4; one ending at or before 20 is dropped.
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

// A null layout draws nothing, which is how rowTexts() expresses a missing excerpt or second line.
void drawLayout(QPainter& p, const QTextLayout* layout, const QPointF& topLeft,
                const QColor& color) {
  if (!layout) return;
  p.setPen(color);
  layout->draw(&p, topLeft);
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
    // drawRow() passes an invalid colour for selected rows, so matches there are underlined
    // instead of getting a background over the selection.
    if (highlight.isValid())
      mark.format.setBackground(highlight);
    else
      mark.format.setFontUnderline(true);
    marks << mark;
  }
  return marks;
}

// A row's title and excerpt lines as laid out, and what they were laid out from.
struct NoteRowDelegate::RowTexts {
  // The fields down to `highlight` are copies of the inputs, which madeFrom() compares; the
  // layouts after them are the result. A new input needs both a copy and a comparison, or outdated
  // lines would go on being drawn.
  std::string title;
  std::string subtitle;
  bool isLocked = false;
  QFont font;
  qreal width = 0;
  qreal titleWidth = 0;
  std::vector<std::string> terms;
  QColor highlight;
  std::unique_ptr<QTextLayout> titleLine;
  std::unique_ptr<QTextLayout> firstLine;
  std::unique_ptr<QTextLayout> secondLine;

  // For a locked note the subtitle is not compared: it is neither stored nor laid out, so a change
  // in it must not cause a new layout.
  bool madeFrom(const NoteListItem& item, const QFont& base, qreal lineWidth, qreal titleLineWidth,
                const std::vector<std::string>& searched, const QColor& marks) const {
    return title == item.title && isLocked == item.isLocked &&
           (isLocked || subtitle == item.subtitle) && width == lineWidth &&
           titleWidth == titleLineWidth && terms == searched && highlight == marks &&
           font == base;
  }
};

NoteRowDelegate::NoteRowDelegate(LibraryModel& library, NoteListModel& rows,
                                 ThumbnailLoader& thumbnails, QObject* parent)
    : QStyledItemDelegate(parent), library_(library), rows_(rows), thumbnails_(thumbnails) {}

// Defined here because RowTexts is complete only in this file, and destroying the cached entries
// needs the complete type.
NoteRowDelegate::~NoteRowDelegate() = default;

const NoteRowDelegate::RowTexts& NoteRowDelegate::rowTexts(const NoteListItem& item,
                                                           const QFont& font, qreal width,
                                                           qreal titleWidth,
                                                           const std::vector<std::string>& terms,
                                                           const QColor& highlight) const {
  // Without terms nothing is marked, whatever the colour.
  const QColor marks = terms.empty() ? QColor() : highlight;
  // Keyed by the note alone: the same note asked for with another width, font or set of terms
  // replaces its earlier entry.
  const QString key = qs(item.id);
  if (const RowTexts* kept = rowTexts_.object(key);
      kept && kept->madeFrom(item, font, width, titleWidth, terms, marks))
    return *kept;
  ++rowLayouts_;
  auto texts = std::make_unique<RowTexts>();
  texts->title = item.title;
  texts->isLocked = item.isLocked;
  if (!item.isLocked) texts->subtitle = item.subtitle;
  texts->font = font;
  texts->width = width;
  texts->titleWidth = titleWidth;
  texts->terms = terms;
  texts->highlight = marks;

  const QFont title = titleFont(font);
  if (item.title.empty()) {
    // The placeholder gets no marks, so a search for "untitled" does not highlight a word that is
    // not in the note.
    texts->titleLine = markedLine(title, elidedLine(QStringLiteral("Untitled"), title, titleWidth),
                                  {}, titleWidth);
  } else {
    const QString text = qs(item.title);
    texts->titleLine = markedLine(title, elidedLine(text, title, titleWidth),
                                  searchMarks(terms, text, marks), titleWidth);
  }
  // Excerpt: never for a locked note.
  if (!item.isLocked && !item.subtitle.empty()) {
    const QFont callout = calloutFont(font);
    QString text = qs(item.subtitle);
    // One character replaces one, so the length stays the same. It happens before the marks are
    // computed, so marks and line breaks refer to the same text.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QList<QTextLayout::FormatRange> found = searchMarks(terms, text, marks);
    const TwoLines lines = firstTwoLines(text, callout, width);
    // Both lines start from the marks of the whole excerpt. If the second line starts at 34, a
    // mark at 40 is cut from the first line by markedLine() and moved to 6 for the second by
    // shifted().
    texts->firstLine = markedLine(
        callout, elidedLine(text.left(lines.secondStart), callout, width), found, width);
    // When the first line takes the whole excerpt, `secondLine` stays null.
    if (lines.secondStart < text.size())
      texts->secondLine =
          markedLine(callout, lines.second, shifted(found, lines.secondStart), width);
  }
  // Taken before release(), since the cache owns the object from insert() on. The reference holds
  // only while the entry stays in the cache, so callers use it at once and do not store it.
  const RowTexts& made = *texts;
  rowTexts_.insert(key, texts.release());
  return made;
}

// The height depends on the font alone, not on the note: two excerpt lines are counted even when a
// row has none. With line spacings of 17, 15 and 14 it is 5 + 17 + 3 + 30 + 3 + 14 + 2 + 5 = 79,
// unless the thumbnail with its padding needs more.
QSize NoteRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QFont& base = option.font;
  const int height = kPaddingV + QFontMetrics(titleFont(base)).lineSpacing() + kColumnSpacing +
                     2 * QFontMetrics(calloutFont(base)).lineSpacing() + kColumnSpacing +
                     QFontMetrics(captionFont(base)).lineSpacing() + 2 + kPaddingV;
  return {200, std::max(height, thumbnailSide + 2 * kPaddingV)};
}

NoteRowDelegate::RowLook NoteRowDelegate::lookOf(const QStyleOptionViewItem& option,
                                                 const NoteListItem& item) const {
  RowLook look;
  look.item = item;
  // Holds the phrase as shown, so the look changes when the wording does, for instance as the
  // current date moves on.
  look.date = relativeDatePhrase(rowDate(item, library_.sort()), library_.currentDate(),
                                 RelativeDateStyle::named);
  if (library_.search().isActive()) look.terms = library_.search().terms();
  look.highlight = searchHighlight.rgba();
  // The palette roles that drawRow() reads, plus those for the background and selection. A role
  // newly used there has to be added here.
  look.option = optionLook(option, {QPalette::Base, QPalette::Text, QPalette::PlaceholderText,
                                     QPalette::Link, QPalette::Highlight,
                                     QPalette::HighlightedText, QPalette::Mid});
  // Focus decides whether a selected row is drawn emphasised, so it is part of the look.
  look.focused = option.widget && option.widget->hasFocus();
  if (rowThumbnailPath(library_.environment().paths().root, item)) {
    const auto image = thumbnails_.thumbnail(qs(item.id), qs(*item.firstImageFilename));
    // 0 stands for not loaded yet, -1 for a null image and otherwise the image's own key, so the
    // look changes when a thumbnail arrives or is replaced.
    look.thumbnail = !image ? 0 : image->isNull() ? -1 : image->cacheKey();
  }
  return look;
}

void NoteRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const int row = index.row();
  // Deferred to the event loop, so the callback can change the model without doing so in the
  // middle of a paint. It is scheduled at each paint of the last row and so has to tolerate
  // repeated calls.
  if (row == rows_.rowCount() - 1 && onLastRowShown) QTimer::singleShot(0, this, onLastRowShown);
  const std::optional<NoteListItem> cached = rows_.item(row);
  // A row still waiting for its texts is drawn as it is, and not kept.
  if (!cached) return drawRow(painter, option, index, rows_.keyItem(row), false);
  reportRowsPainted(rows_.generation());
  if (!keepsRowPictures) return drawRow(painter, option, index, *cached, true);
  RowLook look = lookOf(option, *cached);
  // One note may show in several lists at once, selected or pinned in one and not another.
  const QString key = qs(cached->id) + QLatin1Char('/') + QString::number(look.option.state) +
                      QLatin1Char(cached->isPinned ? 'p' : '-');
  // `look` is moved away here, so the key, which reads its state, has to be built first.
  rowPictures_.paint(*painter, option, key, std::move(look), [&](QPainter* offscreen) {
    drawRow(offscreen, option, index, *cached, true);
  });
}

void NoteRowDelegate::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index, const NoteListItem& item,
                              bool hasTexts) const {
  ++rowDrawings_;
  QStyleOptionViewItem background(option);
  initStyleOption(&background, index);
  // The style is to draw only the row's panel; the texts are drawn below.
  background.text.clear();
  background.features &= ~QStyleOptionViewItem::HasDisplay;
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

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
  // Comes after the emphasis block on purpose: `secondary` is settled by then, so the pin takes
  // the highlighted text colour in a focused list and the placeholder colour otherwise.
  if (selected) {
    highlight = QColor();
    pinColour = secondary;
  }

  const QRect box = option.rect.adjusted(kPaddingH, kPaddingV, -kPaddingH, -kPaddingV);
  painter->save();
  painter->setClipRect(option.rect);

  // Thumbnail on the right, for notes that may show one.
  int textRight = box.right();
  if (const auto path = rowThumbnailPath(library_.environment().paths().root, item)) {
    // QRect::right() is the last pixel inside the box, hence the + 1 to make the square end flush
    // with the box.
    const QRectF square(box.right() - thumbnailSide + 1, box.top(), thumbnailSide, thumbnailSide);
    QPainterPath clip;
    clip.addRoundedRect(square, 6, 6);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // This fill is what shows while the image is loading or when it is null.
    painter->fillPath(clip, palette.color(QPalette::Mid));
    const auto image = thumbnails_.thumbnail(qs(item.id), qs(*item.firstImageFilename));
    if (image && !image->isNull()) {
      painter->setClipPath(clip);
      // Fills the square without distortion, the overhang being clipped: a picture twice as wide
      // as high loses a quarter of its width on each side.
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
  // Keeps a usable positive width for the layouts when the row is narrower than its thumbnail and
  // padding.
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
  // A leading gap of 4, the symbols, and 4 between them: two symbols of side 12 take 4 + 24 + 4 =
  // 32. The title is laid out in what remains, and the last symbol ends at the right edge of the
  // text column.
  const qreal symbolsWidth =
      symbols.empty() ? 0 : 4 + symbols.size() * symbolSide + (symbols.size() - 1) * 4;
  qreal y = box.top();
  // Null for a row still waiting for its texts; its symbols, badge and date are drawn all the
  // same.
  const RowTexts* texts =
      hasTexts ? &rowTexts(item, option.font, width, width - symbolsWidth, terms, highlight)
               : nullptr;
  if (texts)
    drawLayout(*painter, texts->titleLine.get(), QPointF(box.left(), y),
               item.title.empty() ? secondary : primary);
  qreal x = box.left() + width - symbolsWidth + 4;
  const qreal symbolTop = y + (titleMetrics.height() - symbolSide) / 2;
  for (const auto& [name, colour] : symbols) {
    paintSymbol(*painter, QRectF(x, symbolTop, symbolSide, symbolSide), name, colour);
    x += symbolSide + 4;
  }
  y += titleMetrics.lineSpacing() + kColumnSpacing;

  const QFont callout = calloutFont(option.font);
  if (texts) {
    drawLayout(*painter, texts->firstLine.get(), QPointF(box.left(), y), secondary);
    drawLayout(*painter, texts->secondLine.get(),
               QPointF(box.left(), y + QFontMetricsF(callout).lineSpacing()), secondary);
  }
  // Advances by two excerpt lines whether or not they were drawn, so the meta line sits at the
  // same height in each row.
  y += 2 * QFontMetricsF(callout).lineSpacing() + kColumnSpacing;

  // Meta line: type badge, then the relative date.
  const QFont caption = captionFont(option.font);
  const QFontMetricsF captionMetrics(caption);
  qreal mx = box.left();
  if (item.noteType) {
    const QFont badge = caption2Font(option.font);
    const QFontMetricsF badgeMetrics(badge);
    // Qualified because the local font `title` hides the function of that name.
    const QString text = qs(std::string(kivo::title(*item.noteType)));
    // Centred on the caption line, with 6 to each side of the text and 1 above and below. For
    // heights of 14 and 13 it starts at y - 0.5 and is 15 high.
    const QRectF capsule(mx, y + (captionMetrics.height() - badgeMetrics.height() - 2) / 2,
                         badgeMetrics.horizontalAdvance(text) + 12, badgeMetrics.height() + 2);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor stroke = secondary;
    stroke.setAlphaF(stroke.alphaF() * 0.5f);
    painter->setPen(QPen(stroke, 1));
    // Inset by half the pen's width, so the outline stays inside the capsule.
    painter->drawRoundedRect(capsule.adjusted(0.5, 0.5, -0.5, -0.5), capsule.height() / 2,
                             capsule.height() / 2);
    painter->setFont(badge);
    painter->setPen(secondary);
    painter->drawText(capsule, Qt::AlignCenter, text);
    painter->restore();
    mx = capsule.right() + 6;
  }
  // The same phrase as in lookOf(); the two have to stay alike for a kept picture to show the
  // current date text.
  const std::string date = relativeDatePhrase(rowDate(item, library_.sort()),
                                              library_.currentDate(), RelativeDateStyle::named);
  painter->setFont(caption);
  painter->setPen(secondary);
  painter->drawText(QRectF(mx, y, box.left() + width - mx, captionMetrics.height()),
                    Qt::AlignLeft | Qt::AlignVCenter, qs(date));
  painter->restore();
}

}  // namespace kivo
