#include "settings/shell_palette_injector.h"

#include <QApplication>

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
  set(QPalette::PlaceholderText, ShellToken::secondaryText);
  set(QPalette::Highlight, ShellToken::selection);
  set(QPalette::HighlightedText, ShellToken::selectionText);
  set(QPalette::Mid, ShellToken::separator);
  set(QPalette::Link, ShellToken::accent);
  set(QPalette::BrightText, ShellToken::onAccent);
  return base;
}

ShellPaletteInjector::ShellPaletteInjector(QWidget* window, AppearanceController& appearance)
    : QObject(window),
      window_(window),
      appearance_(appearance),
      palette_(appearance.resolved()),
      observation_(appearance.observe([this] { apply(); })) {
  apply();
}

void ShellPaletteInjector::apply() {
  palette_ = ShellPalette(appearance_.resolved());
  if (window_) window_->setPalette(widgetPalette(palette_, QApplication::palette()));
}

}  // namespace kivo
