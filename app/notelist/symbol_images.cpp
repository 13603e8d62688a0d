#include "notelist/symbol_images.h"

#include <QPainterPath>
#include <QPixmap>
#include <map>
#include <string>
#include <tuple>

namespace kivo {

void paintSymbol(QPainter& p, const QRectF& box, std::string_view name, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(box.width(), box.height());
  const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  QPen pen(color, std::max<qreal>(1.0, s / 10));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const auto at = [&](qreal x, qreal y) { return QPointF(r.left() + x * s, r.top() + y * s); };
  if (name == "lock" || name == "lock.fill") {
    p.drawArc(QRectF(at(0.3, 0.12), at(0.7, 0.6)), 0, 180 * 16);
    p.drawLine(at(0.3, 0.36), at(0.3, 0.46));
    p.drawLine(at(0.7, 0.36), at(0.7, 0.46));
    if (name == "lock.fill") p.setBrush(color);
    p.drawRoundedRect(QRectF(at(0.2, 0.46), at(0.8, 0.9)), s * 0.06, s * 0.06);
  } else if (name == "pin.fill") {
    p.setBrush(color);
    p.drawEllipse(QRectF(at(0.3, 0.1), at(0.7, 0.5)));
    p.drawLine(at(0.5, 0.5), at(0.5, 0.92));
  } else if (name == "tray.and.arrow.down" || name == "tray.full") {
    QPainterPath tray;
    tray.moveTo(at(0.1, 0.55));
    tray.lineTo(at(0.1, 0.88));
    tray.lineTo(at(0.9, 0.88));
    tray.lineTo(at(0.9, 0.55));
    tray.moveTo(at(0.1, 0.62));
    tray.lineTo(at(0.35, 0.62));
    tray.lineTo(at(0.4, 0.72));
    tray.lineTo(at(0.6, 0.72));
    tray.lineTo(at(0.65, 0.62));
    tray.lineTo(at(0.9, 0.62));
    p.drawPath(tray);
    if (name == "tray.full") {
      p.drawLine(at(0.25, 0.3), at(0.75, 0.3));
      p.drawLine(at(0.25, 0.45), at(0.75, 0.45));
    } else {
      p.drawLine(at(0.5, 0.08), at(0.5, 0.5));
      p.drawLine(at(0.34, 0.34), at(0.5, 0.5));
      p.drawLine(at(0.66, 0.34), at(0.5, 0.5));
    }
  } else if (name == "doc.on.doc") {
    p.drawRoundedRect(QRectF(at(0.15, 0.08), at(0.65, 0.7)), s * 0.05, s * 0.05);
    p.drawRoundedRect(QRectF(at(0.35, 0.3), at(0.85, 0.92)), s * 0.05, s * 0.05);
  } else if (name == "exclamationmark.triangle") {
    QPainterPath triangle;
    triangle.moveTo(at(0.5, 0.1));
    triangle.lineTo(at(0.92, 0.88));
    triangle.lineTo(at(0.08, 0.88));
    triangle.closeSubpath();
    p.drawPath(triangle);
    p.drawLine(at(0.5, 0.4), at(0.5, 0.62));
    p.drawPoint(at(0.5, 0.76));
  } else if (name == "link" || name == "link.badge.plus") {
    p.drawRoundedRect(QRectF(at(0.08, 0.36), at(0.55, 0.64)), s * 0.14, s * 0.14);
    p.drawRoundedRect(QRectF(at(0.45, 0.36), at(0.92, 0.64)), s * 0.14, s * 0.14);
    if (name == "link.badge.plus") {
      p.drawLine(at(0.78, 0.05), at(0.78, 0.29));
      p.drawLine(at(0.66, 0.17), at(0.9, 0.17));
    }
  } else if (name == "xmark") {
    p.drawLine(at(0.25, 0.25), at(0.75, 0.75));
    p.drawLine(at(0.75, 0.25), at(0.25, 0.75));
  } else if (name == "note.text") {
    p.drawRoundedRect(QRectF(at(0.2, 0.1), at(0.8, 0.9)), s * 0.06, s * 0.06);
    for (const qreal y : {0.32, 0.5, 0.68}) p.drawLine(at(0.34, y), at(0.66, y));
  } else if (name == "tag" || name == "tag.slash") {
    QPainterPath tag;
    tag.moveTo(at(0.12, 0.2));
    tag.lineTo(at(0.5, 0.2));
    tag.lineTo(at(0.88, 0.58));
    tag.lineTo(at(0.58, 0.88));
    tag.lineTo(at(0.12, 0.42));
    tag.closeSubpath();
    p.drawPath(tag);
    if (name == "tag") {
      p.drawEllipse(QRectF(at(0.26, 0.28), at(0.36, 0.38)));
    } else {
      p.drawLine(at(0.08, 0.08), at(0.92, 0.92));
    }
  } else if (name == "trash") {
    p.drawLine(at(0.15, 0.25), at(0.85, 0.25));
    p.drawLine(at(0.4, 0.12), at(0.6, 0.12));
    QPainterPath can;
    can.moveTo(at(0.25, 0.25));
    can.lineTo(at(0.3, 0.9));
    can.lineTo(at(0.7, 0.9));
    can.lineTo(at(0.75, 0.25));
    p.drawPath(can);
  } else {
    p.drawEllipse(QRectF(at(0.2, 0.2), at(0.8, 0.8)));
  }
  p.restore();
}

bool isPaintedSymbol(std::string_view name) {
  for (std::string_view known :
       {"lock", "lock.fill", "pin.fill", "tray.and.arrow.down", "tray.full", "doc.on.doc",
        "exclamationmark.triangle", "link", "link.badge.plus", "xmark", "note.text", "tag.slash",
        "trash"})
    if (name == known) return true;
  return false;
}

QIcon symbolIcon(std::string_view name, const QColor& color, int side) {
  // Views ask at every paint of a row (the sidebar's scopes): each icon is painted once.
  static std::map<std::tuple<std::string, QRgb, int>, QIcon> painted;
  const auto key = std::make_tuple(std::string(name), color.rgba(), side);
  if (const auto kept = painted.find(key); kept != painted.end()) return kept->second;
  QIcon icon;
  for (const int scale : {1, 2}) {
    QPixmap pixmap(side * scale, side * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintSymbol(painter, QRectF(0, 0, side * scale, side * scale), name, color);
    painter.end();
    pixmap.setDevicePixelRatio(scale);
    icon.addPixmap(pixmap);
  }
  painted.emplace(key, icon);
  return icon;
}

}  // namespace kivo
