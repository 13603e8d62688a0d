#include "store/setting_key.h"

#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "editor/editor_decoding_error.h"
#include "foundation/log.h"

namespace kivo {

SettingsError SettingsError::valueNotEncodable(std::string_view key, std::string_view reason) {
  return SettingsError(Kind::valueNotEncodable, std::string(key),
                       "The value of the setting " + std::string(key) +
                           " cannot be stored: " + std::string(reason) + ".");
}

namespace detail {

namespace {

bool hasNonFiniteNumber(const nlohmann::ordered_json& json) {
  if (json.is_number_float()) return !std::isfinite(json.get<double>());
  if (json.is_structured()) {
    for (const auto& element : json) {
      if (hasNonFiniteNumber(element)) return true;
    }
  }
  return false;
}

}  // namespace

void throwSettingTypeMismatch(std::string_view expected) {
  throw std::invalid_argument("expected " + std::string(expected));
}

std::int64_t decodeSettingInt(const nlohmann::json& json) {
  auto value = jsonInt64(json);
  if (!value) throwSettingTypeMismatch("an integer that fits in 64 bits");
  return *value;
}

double decodeSettingDouble(const nlohmann::json& json) {
  if (!json.is_number()) throwSettingTypeMismatch("a number");
  double value = json.get<double>();
  // A literal too large for a double parses as infinity; no writer stores one.
  if (!std::isfinite(value)) throwSettingTypeMismatch("a finite number");
  return value;
}

std::string settingJsonText(std::string_view key, const nlohmann::ordered_json& json) {
  // The JSON library would write a NaN or an infinity as null: refuse instead.
  if (hasNonFiniteNumber(json)) throw SettingsError::valueNotEncodable(key, "number is not finite");
  try {
    return json.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's message quotes the offending bytes, and the value may be a secret.
    throw SettingsError::valueNotEncodable(key, "text is not valid UTF-8");
  }
}

void logUndecodableSetting(std::string_view key, const std::exception& error) noexcept {
  const char* kind = dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr
                         ? "the stored text is not JSON"
                         : "the stored value is not of the setting's type";
  logSettingFailure(key, " undecodable, using default: ", kind);
}

void logSettingFailure(std::string_view key, std::string_view what,
                       std::string_view reason) noexcept {
  try {
    Log::of("store").error("setting " + std::string(key) + std::string(what) + std::string(reason));
  } catch (...) {
    // Only building the line can fail (no memory): say so without allocating.
    static constexpr std::string_view line = "kivonotes: a setting failure could not be logged\n";
    static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
  }
}

std::optional<std::string> storedSettingText(Connection& connection, std::string_view key) {
  return connection.selectOne<std::string>("SELECT value FROM setting WHERE key = ?", key);
}

}  // namespace detail

TagPosition SettingValueCoding<TagPosition>::decode(const nlohmann::json& json) {
  if (!json.is_string()) detail::throwSettingTypeMismatch("a string");
  auto position = tagPositionFromRaw(json.get_ref<const std::string&>());
  if (!position) detail::throwSettingTypeMismatch("a tag position");
  return *position;
}

NoteSort SettingValueCoding<NoteSort>::decode(const nlohmann::json& json) {
  if (!json.is_string()) detail::throwSettingTypeMismatch("a string");
  auto sort = noteSortFromRaw(json.get_ref<const std::string&>());
  if (!sort) detail::throwSettingTypeMismatch("a note sort");
  return *sort;
}

}  // namespace kivo
