#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace kivo::test {

namespace readable {

inline double luminance(QColor color) {
  const auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  color = color.toRgb();
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

inline double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a) + 0.05;
  const double lb = luminance(b) + 0.05;
  return std::max(la, lb) / std::min(la, lb);
}

// What a person sees of a text in a picture of the window: its ground is the commonest colour of
// the text's box, and its ink the colour there that stands out most from the ground.
struct Seen {
  QColor ground;
  QColor ink;
};
inline Seen seenIn(const QImage& shot, const QRect& box) {
  std::map<QRgb, int> counts;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) ++counts[shot.pixel(x, y)];
  const QColor ground(
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first);
  QColor ink = ground;
  for (const auto& [pixel, count] : counts)
    if (contrast(QColor(pixel), ground) > contrast(ink, ground)) ink = QColor(pixel);
  return {ground, ink};
}

}  // namespace readable

// Every text of the window that can be used, read off a picture of it: its ground follows the
// theme and the text reads on it at 4.5:1 at least. Returns how many texts were looked at.
inline int expectReadableTexts(QWidget& window, bool dark) {
  const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  int looked = 0;
  for (QWidget* widget : window.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&window) || !widget->isEnabled()) continue;
    QRect box;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->pixmap().isNull()) {
      text = label->text();
      box = label->contentsRect();
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      QStyleOptionButton option;
      option.initFrom(button);
      text = button->text();
      box = qobject_cast<QPushButton*>(button) != nullptr
                ? button->rect().adjusted(4, 4, -4, -4)
                : button->style()->subElementRect(qobject_cast<QRadioButton*>(button) != nullptr
                                                      ? QStyle::SE_RadioButtonContents
                                                      : QStyle::SE_CheckBoxContents,
                                                  &option, button);
    } else if (auto* menu = qobject_cast<QComboBox*>(widget)) {
      text = menu->currentText();
      // Past the item's picture (a theme's swatch), short of the arrow.
      const int picture =
          menu->itemIcon(menu->currentIndex()).isNull() ? 0 : menu->iconSize().width() + 4;
      box = menu->rect().adjusted(4 + picture, 4, -24, -4);
    }
    if (text.trimmed().isEmpty() || box.isEmpty()) continue;
    const QRect inWindow(widget->mapTo(&window, box.topLeft()), box.size());
    const QRect clipped = inWindow.intersected(shot.rect());
    if (clipped.isEmpty()) continue;
    const readable::Seen seen = readable::seenIn(shot, clipped);
    const std::string name =
        widget->metaObject()->className() + std::string(" \"") + text.left(40).toStdString() + "\"";
    EXPECT_EQ(seen.ground.lightnessF() < 0.5, dark)
        << name << " is on " << seen.ground.name().toStdString();
    EXPECT_GE(readable::contrast(seen.ink, seen.ground), 4.5)
        << name << ": " << seen.ink.name().toStdString() << " on "
        << seen.ground.name().toStdString();
    ++looked;
  }
  return looked;
}

}  // namespace kivo::test
