#pragma once

#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

#include "common/readable_text.h"

namespace kivo::test {

// The strongest contrast against `ground` of the pixels a check box or radio button draws for
// its indicator, as a person sees the button on that ground.
inline double indicatorContrast(QAbstractButton& button, const QColor& ground) {
  QStyleOptionButton option;
  option.initFrom(&button);
  const QStyle::SubElement element = qobject_cast<QRadioButton*>(&button) != nullptr
                                         ? QStyle::SE_RadioButtonIndicator
                                         : QStyle::SE_CheckBoxIndicator;
  const QRect indicator = button.style()->subElementRect(element, &option, &button);
  const QImage image = button.grab(indicator).toImage();
  double strongest = 1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // The grab leaves the ground out: each pixel is laid on it as it is on screen.
      const QColor pixel = image.pixelColor(x, y);
      const float a = pixel.alphaF();
      const QColor seen = QColor::fromRgbF(pixel.redF() * a + ground.redF() * (1 - a),
                                           pixel.greenF() * a + ground.greenF() * (1 - a),
                                           pixel.blueF() * a + ground.blueF() * (1 - a));
      strongest = std::max(strongest, contrastRatio(seen, ground));
    }
  }
  return strongest;
}

}  // namespace kivo::test
