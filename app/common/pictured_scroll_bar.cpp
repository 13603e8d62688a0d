#include "common/pictured_scroll_bar.h"

#include <QPainter>
#include <QStyleOptionSlider>
#include <algorithm>

namespace kivo {

void PicturedScrollBar::paintEvent(QPaintEvent* event) {
  QStyleOptionSlider option;
  initStyleOption(&option);
  option.subControls = QStyle::SC_All;
  QStyle* drawing = style();
  if (underMouse() || isSliderDown() ||
      drawing->styleHint(QStyle::SH_ScrollBar_Transient, &option, this)) {
    ++styleDrawings_;
    QScrollBar::paintEvent(event);
    return;
  }
  option.activeSubControls = QStyle::SC_None;
  const Look look{
      size(),
      devicePixelRatioF(),
      drawing,
      option.state,
      option.palette.cacheKey(),
      option.direction,
      drawing->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
      option.minimum == option.maximum,
      option.sliderPosition == option.minimum,
      option.sliderPosition == option.maximum};
  auto kept = std::find_if(pictures_.begin(), pictures_.end(),
                           [&](const auto& picture) { return picture.first == look; });
  if (kept == pictures_.end()) {
    ++styleDrawings_;
    QPixmap picture(size() * look.pixelRatio);
    picture.setDevicePixelRatio(look.pixelRatio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    drawing->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
    painter.end();
    if (pictures_.size() == kPicturesKept) pictures_.pop_back();
    kept = pictures_.emplace(pictures_.begin(), look, std::move(picture));
  } else if (kept != pictures_.begin()) {
    std::rotate(pictures_.begin(), kept, kept + 1);
    kept = pictures_.begin();
  }
  QPainter(this).drawPixmap(0, 0, kept->second);
}

}  // namespace kivo
