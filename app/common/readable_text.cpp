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

// Keeps a label's tint readable: it is worked out anew from the palette the label inherits.
class TextTint final : public QObject {
 public:
  TextTint(QLabel& label, const QColor& color) : QObject(&label), label_(label), color_(color) {
    setObjectName(QStringLiteral("textTint"));
    label.installEventFilter(this);
    apply();
  }
  void setColor(const QColor& color) {
    color_ = color;
    apply();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &label_ && event->type() == QEvent::PaletteChange) apply();
    return QObject::eventFilter(watched, event);
  }

 private:
  void apply() {
    const QPalette inherited = label_.palette();
    const QColor wanted =
        readableOn(color_, raisedGround(inherited), inherited.color(QPalette::Text));
    if (inherited.color(QPalette::WindowText) == wanted) return;
    // Only the one role is the label's own: every other one still follows its window.
    QPalette own;
    own.setColor(QPalette::WindowText, wanted);
    label_.setPalette(own);
  }

  QLabel& label_;
  QColor color_;
};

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
  auto* tint = label.findChild<TextTint*>(QStringLiteral("textTint"), Qt::FindDirectChildrenOnly);
  if (!color.isValid()) {
    if (tint == nullptr) return;
    label.removeEventFilter(tint);
    delete tint;
    label.setPalette(QPalette());
    return;
  }
  label.setForegroundRole(QPalette::WindowText);
  if (tint != nullptr) {
    tint->setColor(color);
  } else {
    new TextTint(label, color);
  }
}

}  // namespace kivo
