#include "store/settings.h"

#include <algorithm>
#include <memory>

#include "db/database_observation.h"
#include "foundation/log.h"

namespace kivo {

namespace detail {

void logUnreadableSetting(std::string_view key, std::string_view error) noexcept {
  logSettingFailure(key, " unreadable, using default: ", error);
}

void logUnsavedSetting(std::string_view key, std::string_view error) noexcept {
  logSettingFailure(key, " not saved: ", error);
}

void writeSettingText(const AppDatabase& db, std::string_view key, const std::string& text) {
  db.write([&](Connection& connection) {
    connection.execute(
        "INSERT INTO setting (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        key, text);
  });
}

}  // namespace detail

namespace {
template <std::size_t N>
bool isChoice(const std::array<std::int64_t, N>& choices, std::int64_t seconds) {
  return std::find(choices.begin(), choices.end(), seconds) != choices.end();
}
}  // namespace

bool Settings::hideMarkdown() const { return valueOrDefault(SettingKeys::hideMarkdown); }
void Settings::setHideMarkdown(bool value) const { save(SettingKeys::hideMarkdown, value); }
TagPosition Settings::tagPosition() const { return valueOrDefault(SettingKeys::tagPosition); }
void Settings::setTagPosition(TagPosition value) const { save(SettingKeys::tagPosition, value); }
NoteSort Settings::noteSort() const { return valueOrDefault(SettingKeys::noteSort); }
void Settings::setNoteSort(NoteSort value) const { save(SettingKeys::noteSort, value); }
bool Settings::showNoteCounts() const { return valueOrDefault(SettingKeys::showNoteCounts); }
void Settings::setShowNoteCounts(bool value) const { save(SettingKeys::showNoteCounts, value); }
bool Settings::autoSortTodos() const { return valueOrDefault(SettingKeys::autoSortTodos); }
void Settings::setAutoSortTodos(bool value) const { save(SettingKeys::autoSortTodos, value); }
bool Settings::showHeadingLevels() const { return valueOrDefault(SettingKeys::showHeadingLevels); }
void Settings::setShowHeadingLevels(bool value) const {
  save(SettingKeys::showHeadingLevels, value);
}
bool Settings::autocomplete() const { return valueOrDefault(SettingKeys::autocomplete); }
void Settings::setAutocomplete(bool value) const { save(SettingKeys::autocomplete, value); }
bool Settings::typewriterMode() const { return valueOrDefault(SettingKeys::typewriterMode); }
void Settings::setTypewriterMode(bool value) const { save(SettingKeys::typewriterMode, value); }
bool Settings::keepTagsOnExport() const { return valueOrDefault(SettingKeys::keepTagsOnExport); }
void Settings::setKeepTagsOnExport(bool value) const { save(SettingKeys::keepTagsOnExport, value); }
AppearanceMode Settings::appearanceMode() const {
  return valueOrDefault(SettingKeys::appearanceMode);
}
void Settings::setAppearanceMode(AppearanceMode value) const {
  save(SettingKeys::appearanceMode, value);
}
std::string Settings::lightTheme() const { return valueOrDefault(SettingKeys::lightTheme); }
void Settings::setLightTheme(const std::string& value) const {
  save(SettingKeys::lightTheme, value);
}
std::string Settings::darkTheme() const { return valueOrDefault(SettingKeys::darkTheme); }
void Settings::setDarkTheme(const std::string& value) const { save(SettingKeys::darkTheme, value); }
TypographySettings Settings::typography() const { return valueOrDefault(SettingKeys::typography); }
void Settings::setTypography(const TypographySettings& value) const {
  save(SettingKeys::typography, value);
}
double Settings::editorZoom() const { return valueOrDefault(SettingKeys::editorZoom); }
void Settings::setEditorZoom(double value) const { save(SettingKeys::editorZoom, value); }

bool Settings::useTouchIDForNotes() const {
  return valueOrDefault(SettingKeys::useTouchIDForNotes);
}
void Settings::setUseTouchIDForNotes(bool value) const {
  set(SettingKeys::useTouchIDForNotes, value);
}
bool Settings::appLockEnabled() const { return valueOrDefault(SettingKeys::appLockEnabled); }
void Settings::setAppLockEnabled(bool value) const { set(SettingKeys::appLockEnabled, value); }

std::int64_t Settings::appLockDelay() const {
  auto seconds = valueOrDefault(SettingKeys::appLockDelay);
  return isChoice(appLockDelayChoices, seconds) ? seconds : SettingKeys::appLockDelay.defaultValue;
}
void Settings::setAppLockDelay(std::int64_t seconds) const {
  if (isChoice(appLockDelayChoices, seconds)) set(SettingKeys::appLockDelay, seconds);
}

std::int64_t Settings::noteRelockDelay() const {
  auto seconds = valueOrDefault(SettingKeys::noteRelockDelay);
  return isChoice(noteRelockDelayChoices, seconds) ? seconds
                                                   : SettingKeys::noteRelockDelay.defaultValue;
}
void Settings::setNoteRelockDelay(std::int64_t seconds) const {
  if (isChoice(noteRelockDelayChoices, seconds)) set(SettingKeys::noteRelockDelay, seconds);
}

Settings::Snapshot Settings::Snapshot::read(Connection& connection) {
  Snapshot s;
  s.hideMarkdown = SettingKeys::hideMarkdown.read(connection);
  s.tagPosition = SettingKeys::tagPosition.read(connection);
  s.noteSort = SettingKeys::noteSort.read(connection);
  s.showNoteCounts = SettingKeys::showNoteCounts.read(connection);
  s.bearCLIPath = SettingKeys::bearCLIPath.read(connection);
  s.pullFromBearAtLaunch = SettingKeys::pullFromBearAtLaunch.read(connection);
  s.autocomplete = SettingKeys::autocomplete.read(connection);
  s.autoSortTodos = SettingKeys::autoSortTodos.read(connection);
  s.showHeadingLevels = SettingKeys::showHeadingLevels.read(connection);
  s.startNoteTemplate = SettingKeys::startNoteTemplate.read(connection);
  s.typewriterMode = SettingKeys::typewriterMode.read(connection);
  s.keepTagsOnExport = SettingKeys::keepTagsOnExport.read(connection);
  s.appearanceMode = SettingKeys::appearanceMode.read(connection);
  s.lightTheme = SettingKeys::lightTheme.read(connection);
  s.darkTheme = SettingKeys::darkTheme.read(connection);
  s.typography = SettingKeys::typography.read(connection);
  s.editorZoom = SettingKeys::editorZoom.read(connection);
  return s;
}

Settings::Snapshot Settings::snapshot() const {
  return db_.read([](Connection& connection) { return Snapshot::read(connection); });
}

ObservationToken Settings::observe(MainExecutor& main,
                                   std::function<void(const Snapshot&)> onChange,
                                   std::function<void(std::exception_ptr)> onError) const {
  // Values and errors both arrive on the main thread (the first one on the caller's), so a
  // plain flag is enough to end the stream at its first error.
  auto ended = std::make_shared<bool>(false);
  DatabaseObservation<Snapshot> observation(&Snapshot::read);
  observation.removeDuplicates();
  return db_.observe(
      observation, main,
      [ended, onChange = std::move(onChange)](const Snapshot& snapshot) {
        if (!*ended) onChange(snapshot);
      },
      [ended, onError = std::move(onError)](std::exception_ptr error) {
        if (*ended) return;
        *ended = true;
        if (onError) onError(error);
      });
}

}  // namespace kivo
