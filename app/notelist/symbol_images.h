#pragma once

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>
#include <string_view>

namespace kivo {

// The few symbols the note list draws, painted as simple line figures so that they look alike
// under every icon theme: "lock", "lock.fill", "pin.fill", "tray.and.arrow.down", "tray.full",
// "doc.on.doc", "exclamationmark.triangle", "link", "link.badge.plus", "xmark", and the sidebar's
// "note.text", "tag.slash" and "trash", which the bundled icon set lacks.
void paintSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& color);
// Whether `name` is one of those (any other name is painted as a plain circle).
bool isPaintedSymbol(std::string_view name);
QIcon symbolIcon(std::string_view name, const QColor& color, int side = 16);

}  // namespace kivo
