/*
 * Reads, writes and limits the typography record. Decoding starts from the defaults and overwrites
 * only the fields present, without checking ranges. Limiting is a separate step that returns a
 * copy, so a caller that needs usable measures has to call it after decoding.
 */
#include "editor/typography_settings.h"

#include <algorithm>
#include <cmath>

#include "editor/editor_decoding_error.h"

namespace kivo {

namespace {

void readText(const nlohmann::json& object, const char* key, std::string& field) {
  auto it = object.find(key);
  // Returning early leaves `field` untouched, so it keeps the default the caller put there.
  if (it == object.end() || it->is_null()) return;
  if (!it->is_string()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string("typography ") + key + " is not a string");
  }
  field = it->get<std::string>();
}

void readNumber(const nlohmann::json& object, const char* key, double& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // Integers pass as well: 18 is read as 18.0.
  if (!it->is_number()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string("typography ") + key + " is not a number");
  }
  field = it->get<double>();
}

double clampedTo(double value, double standard, TypographyRange range) {
  // NaN needs its own test, because its comparisons are false and min and max would hand it
  // through. Other values are cut to the range: a font size of 100 becomes 72 and one of 2 becomes
  // 8.
  if (std::isnan(value)) return standard;
  return std::min(std::max(value, range.lowerBound), range.upperBound);
}

// Spacing and indent start at 0: anything at or below it (negative zero too) is a plain 0.
double clampedFromZero(double value, double standard, TypographyRange range) {
  if (std::isnan(value)) return standard;
  // A plain max(-0.0, 0.0) would return the negative zero, as the two compare equal. With an upper
  // bound of 3, a value of 5 becomes 3.
  return value <= 0 ? 0.0 : std::min(value, range.upperBound);
}

}  // namespace

const TypographySettings& TypographySettings::defaultValue() {
  static const TypographySettings value;
  return value;
}

TypographySettings TypographySettings::clamped() const {
  const auto& standard = defaultValue();
  TypographySettings copy = *this;
  copy.fontSize = clampedTo(fontSize, standard.fontSize, fontSizeRange);
  copy.lineHeight = clampedTo(lineHeight, standard.lineHeight, lineHeightRange);
  copy.lineWidth = clampedTo(lineWidth, standard.lineWidth, lineWidthRange);
  copy.paragraphSpacing =
      clampedFromZero(paragraphSpacing, standard.paragraphSpacing, paragraphSpacingRange);
  copy.paragraphIndent =
      clampedFromZero(paragraphIndent, standard.paragraphIndent, paragraphIndentRange);
  return copy;
}

bool TypographySettings::hasCustomFonts() const noexcept {
  return !fontText.empty() || !fontHeading.empty() || !fontCode.empty();
}

nlohmann::ordered_json toJson(const TypographySettings& settings) {
  // The ordered type keeps keys in insertion order, so the order of these assignments is the order
  // in the output. The library writes NaN as null, which decoding turns back into the default.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["fontText"] = settings.fontText;
  json["fontHeading"] = settings.fontHeading;
  json["fontCode"] = settings.fontCode;
  json["fontSize"] = settings.fontSize;
  json["lineHeight"] = settings.lineHeight;
  json["lineWidth"] = settings.lineWidth;
  json["paragraphSpacing"] = settings.paragraphSpacing;
  json["paragraphIndent"] = settings.paragraphIndent;
  return json;
}

TypographySettings typographySettingsFromJson(const nlohmann::json& json) {
  // Without this check an array or a string would pass as an empty record, because find() on a
  // non-object finds nothing.
  if (!json.is_object()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "",
                              "typography is not an object");
  }
  TypographySettings settings = TypographySettings::defaultValue();
  readText(json, "fontText", settings.fontText);
  readText(json, "fontHeading", settings.fontHeading);
  readText(json, "fontCode", settings.fontCode);
  readNumber(json, "fontSize", settings.fontSize);
  readNumber(json, "lineHeight", settings.lineHeight);
  readNumber(json, "lineWidth", settings.lineWidth);
  readNumber(json, "paragraphSpacing", settings.paragraphSpacing);
  readNumber(json, "paragraphIndent", settings.paragraphIndent);
  return settings;
}

}  // namespace kivo
