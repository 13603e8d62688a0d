#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "editor/appearance_mode.h"
#include "editor/typography_settings.h"
#include "foundation/error.h"
#include "store/note_sort.h"
#include "store/tag_position.h"

namespace kivo {

// A settings value that could not be turned into JSON (a number that is not finite, text that
// is not UTF-8). Nothing is written then.
class SettingsError : public Error {
 public:
  enum class Kind { valueNotEncodable };

  static SettingsError valueNotEncodable(std::string_view key, std::string_view reason);

  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }

 private:
  SettingsError(Kind kind, std::string key, std::string message)
      : Error(std::move(message)), kind_(kind), key_(std::move(key)) {}
  Kind kind_;
  std::string key_;
};

// How a value type is kept in the `value` column: one JSON text, scalars bare. decode throws on
// any JSON of another type; the reader turns that into the key's default.
template <class T>
struct SettingValueCoding {
  static nlohmann::ordered_json encode(const T& value) { return nlohmann::ordered_json(value); }
  static T decode(const nlohmann::json& json) { return json.template get<T>(); }
};

namespace detail {
[[noreturn]] void throwSettingTypeMismatch(std::string_view expected);
std::int64_t decodeSettingInt(const nlohmann::json& json);
double decodeSettingDouble(const nlohmann::json& json);
// The JSON text of an encoded value; throws SettingsError when it cannot be written as JSON.
std::string settingJsonText(std::string_view key, const nlohmann::ordered_json& json);
// Logs the key and the kind of failure only: a parser's message quotes the stored text, and
// some settings hold secrets.
void logUndecodableSetting(std::string_view key, const std::exception& error) noexcept;
// "setting <key><what><reason>" as an error of the store log; never throws.
void logSettingFailure(std::string_view key, std::string_view what,
                       std::string_view reason) noexcept;
std::optional<std::string> storedSettingText(Connection& connection, std::string_view key);
}  // namespace detail

template <>
struct SettingValueCoding<bool> {
  static nlohmann::ordered_json encode(bool value) { return value; }
  static bool decode(const nlohmann::json& json) {
    if (!json.is_boolean()) detail::throwSettingTypeMismatch("a Boolean");
    return json.get<bool>();
  }
};

template <>
struct SettingValueCoding<std::int64_t> {
  static nlohmann::ordered_json encode(std::int64_t value) { return value; }
  static std::int64_t decode(const nlohmann::json& json) { return detail::decodeSettingInt(json); }
};

template <>
struct SettingValueCoding<double> {
  static nlohmann::ordered_json encode(double value) { return value; }
  static double decode(const nlohmann::json& json) { return detail::decodeSettingDouble(json); }
};

template <>
struct SettingValueCoding<std::string> {
  static nlohmann::ordered_json encode(const std::string& value) { return value; }
  static std::string decode(const nlohmann::json& json) {
    if (!json.is_string()) detail::throwSettingTypeMismatch("a string");
    return json.get<std::string>();
  }
};

template <>
struct SettingValueCoding<TagPosition> {
  static nlohmann::ordered_json encode(TagPosition value) { return std::string(rawValue(value)); }
  static TagPosition decode(const nlohmann::json& json);
};

template <>
struct SettingValueCoding<NoteSort> {
  static nlohmann::ordered_json encode(NoteSort value) { return std::string(rawValue(value)); }
  static NoteSort decode(const nlohmann::json& json);
};

template <>
struct SettingValueCoding<AppearanceMode> {
  static nlohmann::ordered_json encode(AppearanceMode value) { return toJson(value); }
  static AppearanceMode decode(const nlohmann::json& json) { return appearanceModeFromJson(json); }
};

template <>
struct SettingValueCoding<TypographySettings> {
  static nlohmann::ordered_json encode(const TypographySettings& value) { return toJson(value); }
  static TypographySettings decode(const nlohmann::json& json) {
    return typographySettingsFromJson(json);
  }
};

// One row of the `setting` table: its key text, value type and default. A plain value.
template <class T>
struct SettingKey {
  using Value = T;

  std::string name;
  T defaultValue;

  // The stored value, read inside an access the caller holds. No row gives the default; a
  // value that does not decode as T gives the default and one log line, and the row stays as
  // it is. Only database errors are thrown.
  T read(Connection& connection) const {
    auto text = detail::storedSettingText(connection, name);
    if (!text) return defaultValue;
    try {
      return SettingValueCoding<T>::decode(nlohmann::json::parse(*text));
    } catch (const std::exception& e) {
      detail::logUndecodableSetting(name, e);
      return defaultValue;
    }
  }

  // The JSON text stored for a value; throws SettingsError when it has none.
  std::string encode(const T& value) const {
    nlohmann::ordered_json json;
    try {
      json = SettingValueCoding<T>::encode(value);
    } catch (const SettingsError&) {
      throw;
    } catch (const std::exception& e) {
      throw SettingsError::valueNotEncodable(name, e.what());
    }
    return detail::settingJsonText(name, json);
  }
};

// The keys of the settings table with their types and defaults.
struct SettingKeys {
  static inline const SettingKey<bool> hideMarkdown{"hideMarkdown", true};
  static inline const SettingKey<TagPosition> tagPosition{"tagPosition", TagPosition::bottom};
  static inline const SettingKey<NoteSort> noteSort{"noteSort", NoteSort::modifiedDescending};
  static inline const SettingKey<bool> showNoteCounts{"showNoteCounts", true};
  static inline const SettingKey<bool> autoSortTodos{"autoSortTodos", false};
  static inline const SettingKey<bool> showHeadingLevels{"showHeadingLevels", true};
  static inline const SettingKey<bool> autocomplete{"autocomplete", true};
  static inline const SettingKey<std::string> startNoteTemplate{"startNoteTemplate", ""};
  static inline const SettingKey<bool> pullFromBearAtLaunch{"pullFromBearAtLaunch", false};
  // Bear's tool has no place of its own on Linux: none until the user chooses one.
  static inline const SettingKey<std::string> bearCLIPath{"bearCLIPath", ""};
  static inline const SettingKey<bool> typewriterMode{"typewriterMode", false};
  static inline const SettingKey<bool> keepTagsOnExport{"keepTagsOnExport", true};
  static inline const SettingKey<AppearanceMode> appearanceMode{"appearanceMode",
                                                                AppearanceMode::system};
  static inline const SettingKey<std::string> lightTheme{"lightTheme", "morvelin-red"};
  static inline const SettingKey<std::string> darkTheme{"darkTheme", "morvelin-dark"};
  static inline const SettingKey<TypographySettings> typography{"typography",
                                                                TypographySettings::defaultValue()};
  static inline const SettingKey<double> editorZoom{"editorZoom", 1.0};
  static inline const SettingKey<bool> useTouchIDForNotes{"useTouchIDForNotes", false};
  static inline const SettingKey<bool> appLockEnabled{"appLockEnabled", false};
  static inline const SettingKey<std::int64_t> appLockDelay{"appLockDelay", 300};
  static inline const SettingKey<std::int64_t> noteRelockDelay{"noteRelockDelay", 0};
  static inline const SettingKey<std::string> automationToken{"automationToken", ""};
};

}  // namespace kivo
