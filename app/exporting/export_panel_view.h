#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exporting/export_model.h"

class QCheckBox;
class QComboBox;
class QFileDialog;

namespace kivo {

struct Theme;

// The options below the export folder panel: the format and the options that belong to it.
class ExportPanelAccessory final : public QWidget {
 public:
  struct ThemeChoice {
    std::string id;
    std::string name;
  };

  // `themes`: the light themes, then the dark ones, in catalogue order.
  ExportPanelAccessory(const ExportSettings& settings, const std::string& lightThemeName,
                       const std::vector<ThemeChoice>& themes, QWidget* parent = nullptr);

  const ExportSettings& settings() const noexcept { return settings_; }
  QComboBox* formatPopup() const noexcept { return formatPopup_; }
  QComboBox* themePopup() const noexcept { return themePopup_; }
  QCheckBox* linksCheckbox() const noexcept { return linksCheckbox_; }
  QCheckBox* embedCheckbox() const noexcept { return embedCheckbox_; }
  QWidget* themeRow() const noexcept { return themeRow_; }

  // Exactly one of the two runs, once: choose with an accepted folder, otherwise cancel.
  void panelDidEnd(bool accepted, const std::optional<std::filesystem::path>& folder,
                   const ExportModel::Choose& choose, const std::function<void()>& cancel) const;

  static std::vector<ThemeChoice> catalogueChoices();

 private:
  ExportFormat selectedFormat() const;
  void updateVisibility();
  void changed();

  ExportSettings settings_;
  QComboBox* formatPopup_;
  QCheckBox* linksCheckbox_;
  QCheckBox* embedCheckbox_;
  QComboBox* themePopup_;
  QWidget* themeRow_;
};

// The folder panel of an export: a folder chooser with the accessory below its grid. Window
// modal on `parent` when there is one. `onShown` gets the dialog once it is open (tests answer
// it from there).
QFileDialog* showExportPanel(QWidget* parent, const std::string& title,
                             const ExportSettings& settings, const std::string& lightThemeName,
                             ExportModel::Choose choose, std::function<void()> cancel);

}  // namespace kivo
