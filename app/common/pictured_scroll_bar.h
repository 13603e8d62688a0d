#pragma once

#include <QPixmap>
#include <QRect>
#include <QScrollBar>
#include <QStyle>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kivo {

// A scroll bar that the style draws once for each look and that paints from that picture after:
// a list that takes other rows repaints its scroll bar, and the style's gradients over the whole
// height cost more than the rows themselves. The look is what the style's drawing depends on
// (size, state, palette, where the slider sits, whether it is at an end), so another range that
// leaves the slider where it was paints the same picture; the last few looks are kept, for the
// lists a window goes back and forth between. Under the pointer, or pressed, it is drawn as a
// plain scroll bar is, with the hover and press state only the scroll bar tracks.
class PicturedScrollBar final : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

  // How many times the style drew it, into its picture or not.
  std::uint64_t styleDrawings() const noexcept { return styleDrawings_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Look {
    QSize size;
    qreal pixelRatio = 0;
    QStyle* style = nullptr;
    QStyle::State state;
    qint64 palette = 0;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    QRect slider;
    bool empty = false;
    bool atStart = false;
    bool atEnd = false;
    bool operator==(const Look&) const = default;
  };

  static constexpr std::size_t kPicturesKept = 4;
  // Most recently painted first.
  std::vector<std::pair<Look, QPixmap>> pictures_;
  std::uint64_t styleDrawings_ = 0;
};

}  // namespace kivo
