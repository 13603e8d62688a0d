#pragma once

#include <QStyledItemDelegate>
#include <QTextLayout>
#include <functional>
#include <string>
#include <vector>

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

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Called (on the next turn) when the last listed row is painted.
  std::function<void()> onLastRowShown;
  // The colour behind marked search terms in an unselected row.
  QColor searchHighlight = QColor(255, 214, 10, 110);

 private:
  LibraryModel& library_;
  NoteListModel& rows_;
  ThumbnailLoader& thumbnails_;
};

}  // namespace kivo
