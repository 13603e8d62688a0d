#pragma once

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>
#include <string_view>

namespace kivo {

// The few symbols the note list draws, painted as simple line figures so that they look alike
// under every icon theme: "lock", "lock.fill", "pin.fill", "tray.and.arrow.down", "tray.full",
// "doc.on.doc", "exclamationmark.triangle", "link", "link.badge.plus", "xmark".
void paintSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& color);
QIcon symbolIcon(std::string_view name, const QColor& color, int side = 16);

}  // namespace kivo
