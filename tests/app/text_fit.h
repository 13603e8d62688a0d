#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QString>
#include <QWidget>

namespace kivo::test {

// Every wrapping text the window shows has the height its lines need at the width it was given,
// and the window has the height its layout needs at its width: nothing is cut. Returns how many
// wrapping texts were looked at.
inline int expectEveryLineShown(QWidget& window) {
  int seen = 0;
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->wordWrap() || !label->isVisibleTo(&window) || label->text().isEmpty()) continue;
    ++seen;
    const int needed = std::min(label->heightForWidth(label->width()), label->maximumHeight());
    EXPECT_GE(label->height(), needed) << "cut: " << label->text().toStdString();
  }
  if (QLayout* layout = window.layout(); layout != nullptr && layout->hasHeightForWidth()) {
    EXPECT_GE(window.height(), layout->totalHeightForWidth(window.width()));
  }
  return seen;
}

}  // namespace kivo::test
