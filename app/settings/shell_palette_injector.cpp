#include "settings/shell_palette_injector.h"

#include <QApplication>
#include <algorithm>

#include "common/readable_indicators.h"
#include "common/readable_text.h"

namespace kivo {

QColor qcolor(const ThemeColor& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

QPalette widgetPalette(const ShellPalette& shell, QPalette base) {
  const auto set = [&](QPalette::ColorRole role, ShellToken token) {
    base.setColor(role, qcolor(shell.color(token)));
  };
  set(QPalette::Window, ShellToken::background);
  set(QPalette::Base, ShellToken::background);
  set(QPalette::WindowText, ShellToken::text);
  set(QPalette::Text, ShellToken::text);
  set(QPalette::ButtonText, ShellToken::text);
  // Secondary text is read as body text (footers, hints): it keeps 4.5:1 on the grounds it lies
  // on, the raised panes and group boxes included.
  base.setColor(QPalette::PlaceholderText,
                readableOn(qcolor(shell.color(ShellToken::secondaryText)), raisedGround(base),
                           qcolor(shell.color(ShellToken::text))));
  set(QPalette::Highlight, ShellToken::selection);
  set(QPalette::HighlightedText, ShellToken::selectionText);
  set(QPalette::Mid, ShellToken::separator);
  set(QPalette::Link, ShellToken::accent);
  set(QPalette::BrightText, ShellToken::onAccent);
  set(QPalette::ToolTipText, ShellToken::text);
  // Buttons, fields' frames and tool tips are drawn from roles the theme has no token for: they
  // are made from its background and text, so that a dark theme never leaves them light.
  const QColor background = qcolor(shell.color(ShellToken::background)).toRgb();
  const QColor text = qcolor(shell.color(ShellToken::text)).toRgb();
  const auto mixed = [&](double towardText) {
    const auto channel = [&](float from, float to) {
      return std::clamp(static_cast<float>(from + (to - from) * towardText), 0.0f, 1.0f);
    };
    return QColor::fromRgbF(channel(background.redF(), text.redF()),
                            channel(background.greenF(), text.greenF()),
                            channel(background.blueF(), text.blueF()), 1.0f);
  };
  const bool dark = background.lightnessF() < 0.5;
  base.setColor(QPalette::Button, mixed(0.08));
  base.setColor(QPalette::AlternateBase, mixed(0.04));
  base.setColor(QPalette::ToolTipBase, mixed(0.06));
  base.setColor(QPalette::Light, dark ? mixed(0.2) : background.lighter(110));
  base.setColor(QPalette::Midlight, mixed(0.12));
  base.setColor(QPalette::Dark, mixed(0.35));
  base.setColor(QPalette::Shadow, mixed(0.6));
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    base.setColor(QPalette::Disabled, role, mixed(0.45));
  }
  return base;
}

ShellPaletteInjector::ShellPaletteInjector(QWidget* window, AppearanceController& appearance)
    : QObject(window),
      window_(window),
      appearance_(appearance),
      palette_(appearance.resolved()),
      observation_(appearance.observe([this] { apply(); })) {
  drawReadableIndicators();
  apply();
}

void ShellPaletteInjector::apply() {
  palette_ = ShellPalette(appearance_.resolved());
  if (window_) window_->setPalette(widgetPalette(palette_, QApplication::palette()));
}

}  // namespace kivo
