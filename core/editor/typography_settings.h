#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kivo {

// The closed range lowerBound...upperBound.
struct TypographyRange {
  double lowerBound;
  double upperBound;
  bool operator==(const TypographyRange&) const = default;
};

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

  static constexpr TypographyRange fontSizeRange{8, 72};
  static constexpr TypographyRange lineHeightRange{1, 3};
  static constexpr TypographyRange lineWidthRange{320, 4000};
  static constexpr TypographyRange paragraphSpacingRange{0, 3};
  static constexpr TypographyRange paragraphIndentRange{0, 4};

  // A copy with every number inside its range: NaN takes the default's value, infinities go to
  // the nearer bound, and a spacing or indent of zero or less (-0 included) becomes 0. Font names
  // are copied as they are.
  TypographySettings clamped() const;
  // Whether any of the three font names is set, so installed families need looking up at all.
  bool hasCustomFonts() const noexcept;
};

// All eight keys, in field order, values as they are.
nlohmann::ordered_json toJson(const TypographySettings& settings);
// Every key is optional: a missing or null key takes the default's value, unknown keys are
// ignored. A key of the wrong JSON type, or a value that is not an object, throws
// EditorDecodingError.
TypographySettings typographySettingsFromJson(const nlohmann::json& json);

}  // namespace kivo
