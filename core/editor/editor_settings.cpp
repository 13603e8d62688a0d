#include "editor/editor_settings.h"

#include <array>

#include "editor/editor_command.h"
#include "editor/editor_decoding_error.h"
#include "foundation/text_offsets.h"

namespace kivo {

namespace {

constexpr std::array<std::string_view, 2> kAppearanceWireNames{"light", "dark"};

constexpr std::size_t kMaxFontFamilyUnits = 100;

using NumberField = std::optional<double> EditorTypography::*;
using FontField = std::optional<std::string> EditorTypography::*;
using SettingsNumber = double TypographySettings::*;
using SettingsFont = std::string TypographySettings::*;

struct NumberKey {
  const char* key;
  NumberField field;
  SettingsNumber setting;
};
struct FontKey {
  const char* key;
  FontField field;
  SettingsFont setting;
};

constexpr std::array<NumberKey, 5> kNumberFields{{
    {"fontSize", &EditorTypography::fontSize, &TypographySettings::fontSize},
    {"lineHeight", &EditorTypography::lineHeight, &TypographySettings::lineHeight},
    {"lineWidth", &EditorTypography::lineWidth, &TypographySettings::lineWidth},
    {"paragraphSpacing", &EditorTypography::paragraphSpacing,
     &TypographySettings::paragraphSpacing},
    {"paragraphIndent", &EditorTypography::paragraphIndent, &TypographySettings::paragraphIndent},
}};

constexpr std::array<FontKey, 3> kFontFields{{
    {"fontText", &EditorTypography::fontText, &TypographySettings::fontText},
    {"fontHeading", &EditorTypography::fontHeading, &TypographySettings::fontHeading},
    {"fontCode", &EditorTypography::fontCode, &TypographySettings::fontCode},
}};

std::int64_t utf16Length(std::string_view text) noexcept {
  try {
    return TextOffsets::utf16Offset(static_cast<std::int64_t>(text.size()), text);
  } catch (const TextOffsetError&) {
    return -1;  // not reached for a whole text; counts as invalid if it ever were
  }
}

}  // namespace

std::string_view wireName(EditorAppearance appearance) noexcept {
  return kAppearanceWireNames[static_cast<std::size_t>(appearance)];
}

nlohmann::ordered_json toJson(EditorAppearance appearance) {
  return std::string(wireName(appearance));
}

EditorAppearance editorAppearanceFromJson(const nlohmann::json& json) {
  return static_cast<EditorAppearance>(detail::wireIndexFromJson(
      json, kAppearanceWireNames.data(), kAppearanceWireNames.size(), "editor appearance"));
}

EditorTypography EditorTypography::fromSettings(const TypographySettings& settings,
                                                const std::set<std::string>& installedFamilies) {
  const auto clamped = settings.clamped();
  const auto& standard = TypographySettings::defaultValue();
  EditorTypography typography;
  for (const auto& number : kNumberFields) {
    const double value = clamped.*number.setting;
    if (value != standard.*number.setting) typography.*number.field = value;
  }
  for (const auto& font : kFontFields) {
    const auto& name = clamped.*font.setting;
    // A family list is outside input too: an installed name must still be safe in CSS.
    if (!name.empty() && installedFamilies.contains(name) && isValidFontFamily(name)) {
      typography.*font.field = name;
    }
  }
  return typography;
}

bool EditorTypography::isValidFontFamily(std::string_view name) noexcept {
  // Every barred character is ASCII, so a byte never matches inside a multi-byte scalar.
  if (name.find_first_of(std::string_view(";{}<>\\\"\n\r")) != std::string_view::npos) {
    return false;
  }
  const std::int64_t units = utf16Length(name);
  return units >= 1 && units <= static_cast<std::int64_t>(kMaxFontFamilyUnits);
}

EditorTypography EditorTypography::sanitized() const {
  EditorTypography copy = *this;
  for (const auto& font : kFontFields) {
    auto& name = copy.*font.field;
    if (name && !isValidFontFamily(*name)) name.reset();
  }
  return copy;
}

std::vector<std::pair<std::string, std::int64_t>> EditorTypography::rejectedFonts() const {
  std::vector<std::pair<std::string, std::int64_t>> rejected;
  for (const auto& font : kFontFields) {
    const auto& name = this->*font.field;
    if (name && !isValidFontFamily(*name)) rejected.emplace_back(font.key, utf16Length(*name));
  }
  return rejected;
}

nlohmann::ordered_json toJson(const EditorTypography& typography) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& number : kNumberFields) {
    if (const auto& value = typography.*number.field) {
      json[number.key] = detail::finiteNumber(number.key, *value);
    }
  }
  for (const auto& font : kFontFields) {
    if (const auto& value = typography.*font.field) json[font.key] = *value;
  }
  return json;
}

EditorTypography editorTypographyFromJson(const nlohmann::json& json) {
  if (!json.is_object()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "",
                              "typography is not an object");
  }
  // A null value counts as absent, like a missing key.
  auto present = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && !it->is_null();
  };
  EditorTypography typography;
  for (const auto& number : kNumberFields) {
    if (present(number.key))
      typography.*number.field = detail::requireNumberMember(json, number.key);
  }
  for (const auto& font : kFontFields) {
    if (present(font.key)) typography.*font.field = detail::requireStringMember(json, font.key);
  }
  return typography;
}

}  // namespace kivo
