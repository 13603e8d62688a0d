/*
 * Converts the appearance choice to and from text and JSON. rawValue() holds the only table of
 * spellings, and the reverse lookup compares against it, so a new mode needs both a case there and
 * a place in kAppearanceModeCases, or it could not be read back.
 */
#include "editor/appearance_mode.h"

#include "editor/editor_decoding_error.h"

namespace kivo {

std::string_view rawValue(AppearanceMode mode) noexcept {
  switch (mode) {
    case AppearanceMode::system:
      return "system";
    case AppearanceMode::light:
      return "light";
    case AppearanceMode::dark:
      return "dark";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "system";
}

std::optional<AppearanceMode> appearanceModeFromRaw(std::string_view raw) noexcept {
  for (auto mode : kAppearanceModeCases) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

nlohmann::ordered_json toJson(AppearanceMode mode) { return std::string(rawValue(mode)); }

AppearanceMode appearanceModeFromJson(const nlohmann::json& json) {
  if (!json.is_string()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "",
                              "appearance mode is not a string");
  }
  auto mode = appearanceModeFromRaw(json.get_ref<const std::string&>());
  if (!mode) {
    throw EditorDecodingError(EditorDecodingError::Kind::dataCorrupted, "",
                              "unknown appearance mode " + json.get<std::string>());
  }
  return *mode;
}

}  // namespace kivo
