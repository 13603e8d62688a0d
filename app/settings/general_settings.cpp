#include "settings/general_settings.h"

#include <exception>

#include "db/app_database.h"
#include "db/database_observation.h"
#include "foundation/error_text.h"
#include "foundation/log.h"

namespace kivo {

namespace {
struct SortRow {
  NoteSort sort;
  NoteSortField field;
  bool ascending;
};
constexpr SortRow kSortRows[] = {
    {NoteSort::modifiedDescending, NoteSortField::modified, false},
    {NoteSort::modifiedAscending, NoteSortField::modified, true},
    {NoteSort::createdDescending, NoteSortField::created, false},
    {NoteSort::createdAscending, NoteSortField::created, true},
    {NoteSort::titleAscending, NoteSortField::title, true},
    {NoteSort::titleDescending, NoteSortField::title, false},
};
}  // namespace

std::string_view rawValue(NoteSortField field) noexcept {
  switch (field) {
    case NoteSortField::modified:
      return "modified";
    case NoteSortField::created:
      return "created";
    case NoteSortField::title:
      return "title";
  }
  return "modified";
}

std::optional<NoteSortField> noteSortFieldFromRaw(std::string_view raw) noexcept {
  for (NoteSortField field : kAllNoteSortFields) {
    if (rawValue(field) == raw) return field;
  }
  return std::nullopt;
}

std::string_view sortFieldLabel(NoteSortField field) noexcept {
  switch (field) {
    case NoteSortField::modified:
      return "Modification Date";
    case NoteSortField::created:
      return "Creation Date";
    case NoteSortField::title:
      return "Title";
  }
  return "Modification Date";
}

NoteSortField sortField(NoteSort sort) noexcept {
  for (const SortRow& row : kSortRows) {
    if (row.sort == sort) return row.field;
  }
  return NoteSortField::modified;
}

bool sortIsAscending(NoteSort sort) noexcept {
  for (const SortRow& row : kSortRows) {
    if (row.sort == sort) return row.ascending;
  }
  return false;
}

NoteSort noteSort(NoteSortField field, bool ascending) noexcept {
  for (const SortRow& row : kSortRows) {
    if (row.field == field && row.ascending == ascending) return row.sort;
  }
  return NoteSort::modifiedDescending;
}

std::pair<std::string_view, std::string_view> orderLabels(NoteSortField field) noexcept {
  if (field == NoteSortField::title) return {"Z to A", "A to Z"};
  return {"Newest First", "Oldest First"};
}

std::string menuTitle(const TemplateInfo& info, const std::vector<TemplateInfo>& list) {
  std::string title = info.title.empty() ? "Untitled" : info.title;
  for (const TemplateInfo& other : list) {
    if (other.id != info.id && other.title == info.title) {
      return title + " (#" + info.tagPath + ")";
    }
  }
  return title;
}

const std::vector<GeneralSettings::Toggle>& GeneralSettings::editorToggles() {
  using S = Settings::Snapshot;
  static const std::vector<Toggle> toggles{
      {"Hide Markdown", &S::hideMarkdown, &SettingKeys::hideMarkdown},
      {"Show heading levels in the margin", &S::showHeadingLevels, &SettingKeys::showHeadingLevels},
      {"Autocomplete tags, links and emoji", &S::autocomplete, &SettingKeys::autocomplete},
      {"Move completed todos to the bottom", &S::autoSortTodos, &SettingKeys::autoSortTodos},
      {"Typewriter mode (keep the caret line centered)", &S::typewriterMode,
       &SettingKeys::typewriterMode},
  };
  return toggles;
}

const std::vector<GeneralSettings::Toggle>& GeneralSettings::tagToggles() {
  using S = Settings::Snapshot;
  static const std::vector<Toggle> toggles{
      {"Show note counts", &S::showNoteCounts, &SettingKeys::showNoteCounts},
      {"Keep tags when exporting", &S::keepTagsOnExport, &SettingKeys::keepTagsOnExport},
  };
  return toggles;
}

GeneralSettings::GeneralSettings(SettingsModel& settings, const AppDatabase& database,
                                 MainExecutor& main)
    : settings_(settings) {
  auto observation = DatabaseObservation<std::vector<TemplateInfo>>([](Connection& c) {
                       return Templates::list(c);
                     }).removeDuplicates();
  // The token ends with this object, so the handlers never outlive it.
  templateObservation_ = database.observe(
      observation, main,
      [this](const std::vector<TemplateInfo>& list) {
        templates_ = list;
        templateObservers_.notify();
      },
      [](std::exception_ptr error) {
        Log::of("app").error("template list observation failed: " + errorText(error));
      });
}

std::vector<GeneralSettings::TemplateOption> GeneralSettings::templateOptions() const {
  std::vector<TemplateOption> options{{"Empty Note", ""}};
  for (const TemplateInfo& info : templates_)
    options.push_back({menuTitle(info, templates_), info.id});
  return options;
}

std::string GeneralSettings::shownTemplate() const {
  const std::string& stored = settings_.snapshot().startNoteTemplate;
  for (const TemplateInfo& info : templates_) {
    if (info.id == stored) return stored;
  }
  return "";
}

void GeneralSettings::chooseTemplate(const std::string& value) {
  settings_.set(SettingKeys::startNoteTemplate, value);
}

void GeneralSettings::chooseSortField(NoteSortField field) {
  settings_.set(SettingKeys::noteSort,
                noteSort(field, sortIsAscending(settings_.snapshot().noteSort)));
}

void GeneralSettings::chooseAscending(bool ascending) {
  settings_.set(SettingKeys::noteSort,
                noteSort(sortField(settings_.snapshot().noteSort), ascending));
}

}  // namespace kivo
