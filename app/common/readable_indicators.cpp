#include "common/readable_indicators.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

#include "common/readable_text.h"

namespace kivo {
namespace {

QColor mixed(const QColor& from, const QColor& to, float share) {
  const QColor a = from.toRgb();
  const QColor b = to.toRgb();
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * share,
                          a.greenF() + (b.greenF() - a.greenF()) * share,
                          a.blueF() + (b.blueF() - a.blueF()) * share, 1.0f);
}

class ReadableIndicatorStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_IndicatorCheckBox) return drawCheckBox(*option, *painter);
    if (element == PE_PanelButtonCommand) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange))
        drawFocusRing(*option, *painter);
      return;
    }
    if (element != PE_IndicatorRadioButton) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    const QPalette& palette = option->palette;
    const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
    const QPointF centre = box.center();
    // A ring through the centres of its outermost pixels is drawn at full strength there.
    const qreal radius =
        centre.x() - (std::floor(centre.x() - std::min(box.width(), box.height()) / 2) + 0.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const bool sunken = (option->state & State_Sunken) != 0;
    painter->setBrush(
        sunken ? mixed(palette.color(QPalette::Base), palette.color(QPalette::WindowText), 0.15f)
               : palette.color(QPalette::Base));
    const bool focused =
        (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange);
    painter->setPen(QPen(focused ? palette.color(QPalette::Highlight) : indicatorRing(palette), 1));
    painter->drawEllipse(centre, radius, radius);
    if (option->state & State_On) {
      painter->setPen(Qt::NoPen);
      painter->setBrush(palette.color(QPalette::Text));
      painter->drawEllipse(centre, radius / 2.3, radius / 2.3);
    }
    painter->restore();
  }

 private:
  // Over the button's own edge, two pixels wide, so that the keyboard's place is seen.
  static void drawFocusRing(const QStyleOption& option, QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(focusRing(option.palette), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 2, 2);
    painter.restore();
  }

  static void drawCheckBox(const QStyleOption& option, QPainter& painter) {
    const QPalette& palette = option.palette;
    // Straight edges through the centres of the outermost pixels are drawn at full strength.
    const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const bool sunken = (option.state & State_Sunken) != 0;
    painter.setBrush(
        sunken ? mixed(palette.color(QPalette::Base), palette.color(QPalette::WindowText), 0.15f)
               : palette.color(QPalette::Base));
    const bool focused =
        (option.state & State_HasFocus) && (option.state & State_KeyboardFocusChange);
    painter.setPen(QPen(focused ? palette.color(QPalette::Highlight) : indicatorRing(palette), 1));
    painter.drawRect(box);
    QPen mark(palette.color(QPalette::Text), std::max(1.5, box.width() / 7), Qt::SolidLine,
              Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    const qreal w = box.width();
    const qreal h = box.height();
    if (option.state & State_NoChange) {
      painter.drawLine(QPointF(box.left() + w * 0.25, box.center().y()),
                       QPointF(box.right() - w * 0.25, box.center().y()));
    } else if (option.state & State_On) {
      const QPointF tick[] = {{box.left() + w * 0.22, box.top() + h * 0.52},
                              {box.left() + w * 0.42, box.top() + h * 0.72},
                              {box.left() + w * 0.78, box.top() + h * 0.28}};
      painter.drawPolyline(tick, 3);
    }
    painter.restore();
  }
};

}  // namespace

QColor indicatorRing(const QPalette& palette) {
  const QColor ground = palette.color(QPalette::Window);
  const QColor raised = raisedGround(palette);
  const QColor text = palette.color(QPalette::WindowText);
  // Beyond 3:1, on the window's ground and on the raised one of a tab or a group: a ring one
  // pixel thin is smoothed into its ground and loses a little of it.
  const auto reads = [&](const QColor& ring) {
    return std::min(contrastRatio(ring, ground), contrastRatio(ring, raised)) >= 3.6;
  };
  QColor ring = mixed(ground, text, 0.3f);
  for (float share = 0.3f; share < 1.0f && !reads(ring); share += 0.05f)
    ring = mixed(ground, text, share);
  return ring;
}

QColor focusRing(const QPalette& palette) {
  const QColor text = palette.color(QPalette::WindowText);
  const QColor grounds[] = {palette.color(QPalette::Button), palette.color(QPalette::Window),
                            raisedGround(palette)};
  // The selection's colour, which marks the keyboard's place elsewhere, at full strength (the
  // theme's is a wash over the ground) and moved toward the text until it stands out at 3:1 from
  // the button's face and the grounds around it; the style's own shade of it is a pale line.
  const auto reads = [&](const QColor& ring) {
    double weakest = 21;
    for (const QColor& ground : grounds) weakest = std::min(weakest, contrastRatio(ring, ground));
    return weakest >= 3.6;
  };
  QColor selection = palette.color(QPalette::Highlight).toRgb();
  selection.setAlphaF(1);
  QColor ring = selection;
  for (float share = 0.05f; share < 1.0f && !reads(ring); share += 0.05f)
    ring = mixed(selection, text, share);
  return ring;
}

void drawReadableIndicators() {
  // Only the desktop's default style draws its ring this faintly; another keeps its own look.
  if (dynamic_cast<ReadableIndicatorStyle*>(QApplication::style()) != nullptr ||
      QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0)
    return;
  QApplication::setStyle(
      new ReadableIndicatorStyle(QStyleFactory::create(QApplication::style()->name())));
}

}  // namespace kivo
