#pragma once

#include <QCache>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/row_pictures.h"
#include "readside/library_snapshot.h"

namespace kivo {

class LibraryModel;
class NoteListModel;
class ThumbnailLoader;

// The highlight ranges of `terms` in `text` as Qt formats: a background colour, or a single
// underline when `highlight` is invalid (a selected row).
QList<QTextLayout::FormatRange> searchMarks(const std::vector<std::string>& terms,
                                            const QString& text, const QColor& highlight);

// Draws one note row: title line with its symbols, up to two excerpt lines, the type badge
// and relative date, and the thumbnail. All rows have one height.
class NoteRowDelegate final : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int thumbnailSide = 44;

  NoteRowDelegate(LibraryModel& library, NoteListModel& rows, ThumbnailLoader& thumbnails,
                  QObject* parent = nullptr);
  ~NoteRowDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Called (on the next turn) when the last listed row is painted.
  std::function<void()> onLastRowShown;
  // The colour behind marked search terms in an unselected row.
  QColor searchHighlight = QColor(255, 214, 10, 110);
  // How many times a row's texts were laid out; a row painted again as it was is not.
  std::uint64_t rowLayouts() const noexcept { return rowLayouts_; }
  // How many times a row was drawn; one painted again as it looked then is copied instead.
  std::uint64_t rowDrawings() const noexcept { return rowDrawings_; }
  // Off: every row is drawn at every paint (what a kept picture must match).
  bool keepsRowPictures = true;

 private:
  struct RowTexts;
  // Everything a row's pixels follow besides its size.
  struct RowLook {
    NoteListItem item;
    std::string date;
    std::vector<std::string> terms;
    QRgb highlight = 0;
    OptionLook option;
    bool focused = false;
    qint64 thumbnail = 0;
    bool operator==(const RowLook&) const = default;
  };
  RowLook lookOf(const QStyleOptionViewItem& option, const NoteListItem& item) const;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
               const NoteListItem& item, bool hasTexts) const;
  const RowTexts& rowTexts(const NoteListItem& item, const QFont& font, qreal width,
                           qreal titleWidth, const std::vector<std::string>& terms,
                           const QColor& highlight) const;

  LibraryModel& library_;
  NoteListModel& rows_;
  ThumbnailLoader& thumbnails_;
  // The laid-out texts of the rows painted last, by note: a few screens of rows.
  mutable QCache<QString, RowTexts> rowTexts_{256};
  mutable std::uint64_t rowLayouts_ = 0;
  // The rows painted last, by note, at most some 6 MB of them.
  mutable RowPictures<RowLook> rowPictures_{6 * 1024};
  mutable std::uint64_t rowDrawings_ = 0;
};

}  // namespace kivo
