#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QWidget>
#include <memory>
#include <vector>

#include "db/observation_token.h"
#include "settings/general_settings.h"

namespace kivo {

class AppEnvironment;

// The General tab: editor switches, the start template, tags and the note list's sort. Every
// control shows the settings model's snapshot and writes one setting through it.
class GeneralSettingsPane final : public QWidget {
  Q_OBJECT
 public:
  GeneralSettingsPane(SettingsModel& settings, AppEnvironment& environment,
                      QWidget* parent = nullptr);

  GeneralSettings& model() noexcept { return *model_; }
  QCheckBox* toggle(std::string_view label) const;
  QComboBox* templateMenu() const noexcept { return templateMenu_; }
  QComboBox* tagPositionMenu() const noexcept { return tagPosition_; }
  QComboBox* sortFieldMenu() const noexcept { return sortField_; }
  QComboBox* orderMenu() const noexcept { return order_; }

 private:
  void refresh();
  void refreshTemplates();

  std::unique_ptr<GeneralSettings> model_;
  std::vector<std::pair<const GeneralSettings::Toggle*, QCheckBox*>> toggles_;
  QComboBox* templateMenu_;
  QComboBox* tagPosition_;
  QComboBox* sortField_;
  QComboBox* order_;
  ObservationToken settingsObservation_;
  ObservationToken templatesObservation_;
};

}  // namespace kivo
