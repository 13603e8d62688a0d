#pragma once

#include <QFont>
#include <QString>

namespace kivo {

// Where the second line of `text` starts when it wraps at `width`, at a word boundary or inside
// a word longer than the line; the text's length when it fits on one line.
int secondLineStart(const QString& text, const QFont& font, qreal width);

}  // namespace kivo
