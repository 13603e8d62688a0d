#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/observation_token.h"
#include "readside/templates.h"
#include "settings/settings_model.h"

namespace kivo {

class AppDatabase;
class MainExecutor;

// The field of the note list's sort, shown apart from its direction.
enum class NoteSortField { modified, created, title };

inline constexpr NoteSortField kAllNoteSortFields[] = {
    NoteSortField::modified, NoteSortField::created, NoteSortField::title};
std::string_view rawValue(NoteSortField field) noexcept;
std::optional<NoteSortField> noteSortFieldFromRaw(std::string_view raw) noexcept;
// The label in the "Sort by" menu.
std::string_view sortFieldLabel(NoteSortField field) noexcept;
NoteSortField sortField(NoteSort sort) noexcept;
bool sortIsAscending(NoteSort sort) noexcept;
NoteSort noteSort(NoteSortField field, bool ascending) noexcept;
// The labels of the descending and ascending options of the "Order" menu.
std::pair<std::string_view, std::string_view> orderLabels(NoteSortField field) noexcept;

// The title a template is offered under: its title ("Untitled" when empty), with its tag path
// when another template of the list has the same title.
std::string menuTitle(const TemplateInfo& info, const std::vector<TemplateInfo>& list);

// The state of the General tab: the switches and menus read the settings model; the template
// list follows the library's template notes while the tab is shown. Main thread only.
class GeneralSettings {
 public:
  struct Toggle {
    std::string_view label;
    bool Settings::Snapshot::*field;
    const SettingKey<bool>* key;
  };
  // The five editor switches, then the two tag switches.
  static const std::vector<Toggle>& editorToggles();
  static const std::vector<Toggle>& tagToggles();

  struct TemplateOption {
    std::string label;
    std::string value;  // a note id; empty for "Empty Note"
    bool operator==(const TemplateOption&) const = default;
  };

  GeneralSettings(SettingsModel& settings, const AppDatabase& database, MainExecutor& main);

  SettingsModel& settings() noexcept { return settings_; }
  const std::vector<TemplateInfo>& templates() const noexcept { return templates_; }
  // Told after a new template list arrived.
  ObservationToken observeTemplates(std::function<void()> onChange) {
    return templateObservers_.observe(std::move(onChange));
  }

  // "Empty Note", then one option per template; the divider goes between them when there are any.
  std::vector<TemplateOption> templateOptions() const;
  // The stored template when it is still listed, else the empty text. Never rewrites the setting.
  std::string shownTemplate() const;
  void chooseTemplate(const std::string& value);

  void chooseSortField(NoteSortField field);
  void chooseAscending(bool ascending);

 private:
  SettingsModel& settings_;
  std::vector<TemplateInfo> templates_;
  ChangeObservers templateObservers_;
  ObservationToken templateObservation_;
};

}  // namespace kivo
