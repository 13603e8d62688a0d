#pragma once

#include <QButtonGroup>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include "db/observation_token.h"
#include "editor/theme.h"

namespace kivo {

class AppearanceController;
class SettingsModel;

// A 40 by 16 swatch of a theme: its background with the separator round it, a text and an
// accent dot. `scale` gives device pixels per point.
QImage themeSwatchImage(const Theme& theme, qreal scale = 1);

// The Appearance tab: Match System, Light or Dark, and the theme of each appearance.
class AppearanceSettingsPane final : public QWidget {
  Q_OBJECT
 public:
  AppearanceSettingsPane(SettingsModel& settings, AppearanceController& appearance,
                         QWidget* parent = nullptr);

  QButtonGroup* modePicker() const noexcept { return mode_; }
  QComboBox* lightPicker() const noexcept { return light_; }
  QComboBox* darkPicker() const noexcept { return dark_; }
  QLabel* contrastNote() const noexcept { return contrastNote_; }
  QLabel* lightSource() const noexcept { return lightSource_; }
  QLabel* darkSource() const noexcept { return darkSource_; }

 private:
  void refresh();

  SettingsModel& settings_;
  AppearanceController& appearance_;
  QButtonGroup* mode_;
  QComboBox* light_;
  QComboBox* dark_;
  QLabel* contrastNote_;
  QLabel* lightSource_;
  QLabel* darkSource_;
  ObservationToken settingsObservation_;
  ObservationToken appearanceObservation_;
};

}  // namespace kivo
