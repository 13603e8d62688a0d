#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "db/app_database.h"
#include "db/observation_token.h"
#include "foundation/main_executor.h"
#include "store/setting_key.h"

namespace kivo {

namespace detail {
void logUnreadableSetting(std::string_view key, std::string_view error) noexcept;
void logUnsavedSetting(std::string_view key, std::string_view error) noexcept;
void writeSettingText(const AppDatabase& db, std::string_view key, const std::string& text);
}  // namespace detail

// The library's preferences, kept in the `setting` table so that every process that opens the
// library sees the same values. No cache: every getter reads the table. Copies share the
// database. Plain value, usable from any thread.
class Settings {
 public:
  explicit Settings(AppDatabase db) : db_(std::move(db)) {}

  const AppDatabase& db() const noexcept { return db_; }

  // Delays the lock settings accept, in seconds.
  static constexpr std::array<std::int64_t, 5> appLockDelayChoices{0, 60, 300, 900, 3600};
  static constexpr std::array<std::int64_t, 5> noteRelockDelayChoices{0, 60, 300, 900, 3600};

  // The value in one read. Throws the database's error.
  template <class T>
  T value(const SettingKey<T>& key) const {
    return db_.read([&](Connection& connection) { return key.read(connection); });
  }

  // Like value, but a failed read is logged and gives the default.
  template <class T>
  T valueOrDefault(const SettingKey<T>& key) const noexcept {
    try {
      return value(key);
    } catch (const std::exception& e) {
      detail::logUnreadableSetting(key.name, e.what());
    } catch (...) {
      detail::logUnreadableSetting(key.name, "unknown error");
    }
    return key.defaultValue;
  }

  // Stores the value in one write. Throws SettingsError when it cannot be encoded (nothing is
  // written) or the database's error.
  template <class T>
  void set(const SettingKey<T>& key, const T& value) const {
    detail::writeSettingText(db_, key.name, key.encode(value));
  }

  // Like set, but a failure is logged and dropped. Only for settings whose loss costs the user
  // nothing but a preference.
  template <class T>
  void save(const SettingKey<T>& key, const T& value) const noexcept {
    try {
      set(key, value);
    } catch (const std::exception& e) {
      detail::logUnsavedSetting(key.name, e.what());
    } catch (...) {
      detail::logUnsavedSetting(key.name, "unknown error");
    }
  }

  bool hideMarkdown() const;
  void setHideMarkdown(bool value) const;
  TagPosition tagPosition() const;
  void setTagPosition(TagPosition value) const;
  NoteSort noteSort() const;
  void setNoteSort(NoteSort value) const;
  bool showNoteCounts() const;
  void setShowNoteCounts(bool value) const;
  bool autoSortTodos() const;
  void setAutoSortTodos(bool value) const;
  bool showHeadingLevels() const;
  void setShowHeadingLevels(bool value) const;
  bool autocomplete() const;
  void setAutocomplete(bool value) const;
  bool typewriterMode() const;
  void setTypewriterMode(bool value) const;
  bool keepTagsOnExport() const;
  void setKeepTagsOnExport(bool value) const;
  AppearanceMode appearanceMode() const;
  void setAppearanceMode(AppearanceMode value) const;
  std::string lightTheme() const;
  void setLightTheme(const std::string& value) const;
  std::string darkTheme() const;
  void setDarkTheme(const std::string& value) const;
  TypographySettings typography() const;
  void setTypography(const TypographySettings& value) const;
  double editorZoom() const;
  void setEditorZoom(double value) const;

  // Privacy settings. A user who turns a lock on must learn when it did not take, so their
  // setters throw like set instead of dropping a failure.
  bool useTouchIDForNotes() const;
  void setUseTouchIDForNotes(bool value) const;
  bool appLockEnabled() const;
  void setAppLockEnabled(bool value) const;
  // A stored delay that is no choice reads as 300 (application lock) or 0 (note relock); a
  // delay that is no choice is ignored by the setters.
  std::int64_t appLockDelay() const;
  void setAppLockDelay(std::int64_t seconds) const;
  std::int64_t noteRelockDelay() const;
  void setNoteRelockDelay(std::int64_t seconds) const;

  // Every setting the settings window, the appearance and the editor follow, read at once.
  struct Snapshot {
    bool hideMarkdown = SettingKeys::hideMarkdown.defaultValue;
    TagPosition tagPosition = SettingKeys::tagPosition.defaultValue;
    NoteSort noteSort = SettingKeys::noteSort.defaultValue;
    bool showNoteCounts = SettingKeys::showNoteCounts.defaultValue;
    std::string bearCLIPath = SettingKeys::bearCLIPath.defaultValue;
    bool pullFromBearAtLaunch = SettingKeys::pullFromBearAtLaunch.defaultValue;
    bool autocomplete = SettingKeys::autocomplete.defaultValue;
    bool autoSortTodos = SettingKeys::autoSortTodos.defaultValue;
    bool showHeadingLevels = SettingKeys::showHeadingLevels.defaultValue;
    std::string startNoteTemplate = SettingKeys::startNoteTemplate.defaultValue;
    bool typewriterMode = SettingKeys::typewriterMode.defaultValue;
    bool keepTagsOnExport = SettingKeys::keepTagsOnExport.defaultValue;
    AppearanceMode appearanceMode = SettingKeys::appearanceMode.defaultValue;
    std::string lightTheme = SettingKeys::lightTheme.defaultValue;
    std::string darkTheme = SettingKeys::darkTheme.defaultValue;
    TypographySettings typography = SettingKeys::typography.defaultValue;
    double editorZoom = SettingKeys::editorZoom.defaultValue;

    bool operator==(const Snapshot&) const = default;

    // Reads the seventeen keys inside an access the caller holds. A missing or undecodable
    // key takes its default; a database error ends the read and is thrown.
    static Snapshot read(Connection& connection);
  };

  // The snapshot from one consistent state of the table. Throws the database's error.
  Snapshot snapshot() const;

  // Delivers the current snapshot before returning, then, on `main`, every different snapshot
  // after commits that changed the table, in commit order. A failed read goes to `onError` and
  // ends the observation. Other processes' writes arrive after DatabasePool's refresh.
  ObservationToken observe(MainExecutor& main, std::function<void(const Snapshot&)> onChange,
                           std::function<void(std::exception_ptr)> onError = {}) const;

 private:
  AppDatabase db_;
};

}  // namespace kivo
