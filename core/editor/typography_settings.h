#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kivo {

// The user's fonts and text measures for the editor, stored as the "typography" setting.
// Empty font names mean the editor's own font. Numbers are kept as stored, unclamped.
struct TypographySettings {
  std::string fontText;
  std::string fontHeading;
  std::string fontCode;
  double fontSize = 16;
  double lineHeight = 1.6;
  double lineWidth = 720;
  double paragraphSpacing = 0.4;
  double paragraphIndent = 0;

  // Numbers compare as doubles: a record holding NaN is not equal to itself.
  bool operator==(const TypographySettings&) const = default;

  static const TypographySettings& defaultValue();
};

// All eight keys, in field order, values as they are.
nlohmann::ordered_json toJson(const TypographySettings& settings);
// Every key is optional: a missing or null key takes the default's value, unknown keys are
// ignored. A key of the wrong JSON type, or a value that is not an object, throws
// EditorDecodingError.
TypographySettings typographySettingsFromJson(const nlohmann::json& json);

}  // namespace kivo
