#include "common/readable_text.h"

#include <QEvent>
#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

double luminance(const QColor& color) {
  const auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const QColor rgb = color.toRgb();
  return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
         0.0722 * channel(rgb.blueF());
}

// Keeps a text's tint readable: it is worked out anew from the palette the widget inherits.
// A label's text lies on the (raised) window ground, a button's on the button's own.
class TextTint final : public QObject {
 public:
  TextTint(QWidget& widget, const QColor& color, QPalette::ColorRole role)
      : QObject(&widget), widget_(widget), color_(color), role_(role) {
    setObjectName(QStringLiteral("textTint"));
    widget.installEventFilter(this);
    apply();
  }
  void setColor(const QColor& color) {
    color_ = color;
    apply();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &widget_ && event->type() == QEvent::PaletteChange) apply();
    return QObject::eventFilter(watched, event);
  }

 private:
  void apply() {
    const QPalette inherited = widget_.palette();
    const bool onButton = role_ == QPalette::ButtonText;
    // The style draws a button's face a little off its colour, toward the text, as it raises panes.
    QPalette grounds = inherited;
    if (onButton) grounds.setColor(QPalette::Window, inherited.color(QPalette::Button));
    const QColor ground = raisedGround(grounds);
    // Toward the window's text, which the tint never replaces.
    const QColor wanted = readableOn(color_, ground, inherited.color(QPalette::Text));
    if (inherited.color(QPalette::Active, role_) == wanted &&
        inherited.color(QPalette::Inactive, role_) == wanted)
      return;
    // Only the one role is the widget's own: every other one still follows its window, and a
    // disabled button reads as its window's disabled ones do.
    QPalette own;
    own.setColor(QPalette::Active, role_, wanted);
    own.setColor(QPalette::Inactive, role_, wanted);
    if (!onButton) own.setColor(QPalette::Disabled, role_, wanted);
    widget_.setPalette(own);
  }

  QWidget& widget_;
  QColor color_;
  QPalette::ColorRole role_;
};

void setTint(QWidget& widget, const QColor& color, QPalette::ColorRole role) {
  auto* tint = widget.findChild<TextTint*>(QStringLiteral("textTint"), Qt::FindDirectChildrenOnly);
  if (!color.isValid()) {
    if (tint == nullptr) return;
    widget.removeEventFilter(tint);
    delete tint;
    widget.setPalette(QPalette());
    return;
  }
  if (tint != nullptr) {
    tint->setColor(color);
  } else {
    new TextTint(widget, color, role);
  }
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a) + 0.05;
  const double lb = luminance(b) + 0.05;
  return std::max(la, lb) / std::min(la, lb);
}

QColor readableOn(QColor color, const QColor& background, const QColor& text) {
  color = color.toRgb();
  const QColor toward = text.toRgb();
  // Moves toward the text colour in small steps until it reads on the background.
  for (int step = 0; step < 20 && contrastRatio(color, background) < 4.5; ++step) {
    color = QColor::fromRgbF(color.redF() + (toward.redF() - color.redF()) * 0.15f,
                             color.greenF() + (toward.greenF() - color.greenF()) * 0.15f,
                             color.blueF() + (toward.blueF() - color.blueF()) * 0.15f, 1.0f);
  }
  return color;
}

QColor raisedGround(const QPalette& palette) {
  const QColor ground = palette.color(QPalette::Window).toRgb();
  const QColor text = palette.color(QPalette::Text).toRgb();
  // A little beyond the deepest raise the style draws (a group box on a tab pane).
  constexpr float raise = 0.16f;
  return QColor::fromRgbF(ground.redF() + (text.redF() - ground.redF()) * raise,
                          ground.greenF() + (text.greenF() - ground.greenF()) * raise,
                          ground.blueF() + (text.blueF() - ground.blueF()) * raise, 1.0f);
}

void tintText(QLabel& label, const QColor& color) {
  if (color.isValid()) label.setForegroundRole(QPalette::WindowText);
  setTint(label, color, QPalette::WindowText);
}

void tintButtonText(QAbstractButton& button, const QColor& color) {
  setTint(button, color, QPalette::ButtonText);
}

}  // namespace kivo
