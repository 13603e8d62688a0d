#pragma once

#include <QLabel>
#include <QWidget>
#include <string>

namespace kivo::test {

// What a person finds in a window: the first control of type W shown within `root` whose text
// is `text` (a button, a label), or none.
template <class W>
W* shown(QWidget& root, const std::string& text) {
  for (W* w : root.findChildren<W*>())
    if (w->isVisibleTo(&root) && w->text().toStdString() == text) return w;
  return nullptr;
}

inline bool showsText(QWidget& root, const std::string& text) {
  return shown<QLabel>(root, text) != nullptr;
}

}  // namespace kivo::test
