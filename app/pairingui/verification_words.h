#pragma once

#include <QLabel>
#include <string>

namespace kivo {

// The six words both devices show for comparison, large and selectable. A label whose text can
// be selected has no accessible name of its own: the words are its name, so that a screen reader
// reads them.
QLabel* verificationWordsLabel(const std::string& words, QWidget* parent);

}  // namespace kivo
