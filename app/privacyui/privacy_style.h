#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QString>
#include <QStyle>
#include <QWidget>

namespace kivo {

// How the privacy sheets and panes draw their texts: failures in red, secondary texts in the
// window palette's secondary colour (its placeholder role), symbols from the icon theme.
inline void styleAsFailure(QLabel& label) {
  QFont font = label.font();
  font.setPointSizeF(font.pointSizeF() * 0.92);
  label.setFont(font);
  label.setStyleSheet(QStringLiteral("color: #d70015;"));
  label.setWordWrap(true);
}

inline void styleAsSecondary(QLabel& label) {
  // A role, not a colour: the label follows its window's palette through a switch of theme.
  label.setForegroundRole(QPalette::PlaceholderText);
  label.setWordWrap(true);
}

// The palette of the window a sheet belongs to. The window's themed palette colours every
// group alike, so disabled texts take the secondary colour to look disabled.
inline QPalette sheetPalette(const QWidget& owner) {
  QPalette palette = owner.window()->palette();
  const QColor secondary = palette.color(QPalette::Active, QPalette::PlaceholderText);
  for (QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText})
    palette.setColor(QPalette::Disabled, role, secondary);
  return palette;
}

// A small label of a theme symbol, such as "changes-prevent" or "dialog-warning".
// Without an icon theme the style's own picture of the same meaning stands in.
inline QLabel* symbolLabel(const char* name, int size, QStyle::StandardPixmap fallback,
                           QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  const QString themed = QString::fromLatin1(name);
  QIcon icon = QIcon::fromTheme(themed);
  if (icon.isNull()) icon = QIcon::fromTheme(themed + QStringLiteral("-symbolic"));
  if (icon.isNull()) icon = label->style()->standardIcon(fallback);
  if (!icon.isNull()) label->setPixmap(icon.pixmap(size, size));
  label->setFixedSize(size, size);
  return label;
}

// A symbol drawn by `paint` (given a painter ready for antialiased lines and the size) on a
// square pixmap of the label's pixel ratio.
template <typename Paint>
void drawSymbol(QLabel& label, int size, Paint paint) {
  const qreal ratio = label.devicePixelRatioF();
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  paint(painter, qreal(size));
  painter.end();
  label.setPixmap(pixmap);
}

// A circled cross in `color`: something a reset waits for, an ordinary state and no failure,
// so it takes the text's quiet colour rather than a theme's red error symbol.
inline QLabel* unmetSymbolLabel(int size, const QColor& color, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  drawSymbol(*label, size, [&](QPainter& painter, qreal s) {
    painter.setPen(QPen(color, s * 0.09));
    painter.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    painter.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
    painter.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
  });
  label->setFixedSize(size, size);
  return label;
}

// The closed padlock of a locked note; drawn when the icon theme has none.
inline QLabel* lockSymbolLabel(int size, const QColor& color, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  QIcon icon = QIcon::fromTheme(QStringLiteral("changes-prevent"));
  if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("changes-prevent-symbolic"));
  if (!icon.isNull()) {
    label->setPixmap(icon.pixmap(size, size));
  } else {
    drawSymbol(*label, size, [&](QPainter& painter, qreal s) {
      painter.setPen(QPen(color, s * 0.11));
      painter.drawArc(QRectF(s * 0.28, s * 0.08, s * 0.44, s * 0.52), 0, 180 * 16);
      painter.drawLine(QPointF(s * 0.28, s * 0.34), QPointF(s * 0.28, s * 0.46));
      painter.drawLine(QPointF(s * 0.72, s * 0.34), QPointF(s * 0.72, s * 0.46));
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawRoundedRect(QRectF(s * 0.16, s * 0.44, s * 0.68, s * 0.5), s * 0.08, s * 0.08);
    });
  }
  label->setFixedSize(size, size);
  return label;
}

}  // namespace kivo
