/*
 * Builds the label for the comparison words, with one string as both its visible text and the end
 * of its accessible name.
 */
#include "pairingui/verification_words.h"

#include <QFontDatabase>

namespace kivo {

QLabel* verificationWordsLabel(const std::string& words, QWidget* parent) {
  const QString text = QString::fromStdString(words);
  auto* label = new QLabel(text, parent);
  label->setObjectName("verificationWords");
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Relative to the system's size: 10 points become 15.
  font.setPointSizeF(font.pointSizeF() * 1.5);
  label->setFont(font);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  label->setAccessibleName(QStringLiteral("Words to compare: ") + text);
  return label;
}

}  // namespace kivo
