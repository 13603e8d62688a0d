#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "db/observation_token.h"
#include "settings/typography_settings.h"

namespace kivo {

class Clock;
class MainExecutor;

// The families Qt knows (fontconfig underneath), with those of fixed pitch.
InstalledFonts installedFonts();

// The Typography tab: the three font menus, the five slider rows and "Restore Defaults".
class TypographySettingsPane final : public QWidget {
  Q_OBJECT
 public:
  struct FontRow {
    std::string_view title;
    TypographyPaneModel::FontField field;
    QComboBox* menu;
    QLabel* notice;
  };
  struct SliderRow {
    std::unique_ptr<TypographySliderRow> state;
    QSlider* slider;
    QLabel* value;
  };

  TypographySettingsPane(SettingsModel& settings, Clock& clock, MainExecutor& main,
                         std::function<InstalledFonts()> readFonts = installedFonts,
                         std::function<ObservationToken(std::function<void()>)> observeFonts = {},
                         QWidget* parent = nullptr);

  const FontRow& fontRow(TypographyPaneModel::FontField field) const;
  const SliderRow& sliderRow(TypographyField field) const;
  QPushButton* restoreButton() const noexcept { return restore_; }
  // The installed fonts changed: the lists are built again.
  void fontsChanged();

 private:
  void refresh();
  void fillMenus();

  SettingsModel& settings_;
  std::function<InstalledFonts()> readFonts_;
  std::vector<FontRow> fonts_;
  std::vector<SliderRow> sliders_;
  QPushButton* restore_;
  ObservationToken settingsObservation_;
  ObservationToken fontsObservation_;
};

}  // namespace kivo
