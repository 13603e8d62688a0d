#pragma once

#include <QColor>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include "db/observation_token.h"
#include "settings/shell_palette.h"

namespace kivo {

QColor qcolor(const ThemeColor& color);
// The widget palette that draws a shell palette's roles.
QPalette widgetPalette(const ShellPalette& shell, QPalette base);

// Gives a themed window the palette of the controller's resolved look, and gives it again on
// every change of it. Lives as long as the window.
class ShellPaletteInjector final : public QObject {
  Q_OBJECT
 public:
  ShellPaletteInjector(QWidget* window, AppearanceController& appearance);
  const ShellPalette& palette() const noexcept { return palette_; }

 private:
  void apply();

  QPointer<QWidget> window_;
  AppearanceController& appearance_;
  ShellPalette palette_;
  ObservationToken observation_;
};

}  // namespace kivo
