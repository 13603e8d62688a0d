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

constexpr std::array<std::pair<const char*, NumberField>, 5> kNumberFields{{
    {"fontSize", &EditorTypography::fontSize},
    {"lineHeight", &EditorTypography::lineHeight},
    {"lineWidth", &EditorTypography::lineWidth},
    {"paragraphSpacing", &EditorTypography::paragraphSpacing},
    {"paragraphIndent", &EditorTypography::paragraphIndent},
}};

constexpr std::array<std::pair<const char*, FontField>, 3> kFontFields{{
    {"fontText", &EditorTypography::fontText},
    {"fontHeading", &EditorTypography::fontHeading},
    {"fontCode", &EditorTypography::fontCode},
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
  for (const auto& [key, field] : kFontFields) {
    if (copy.*field && !isValidFontFamily(*(copy.*field))) (copy.*field).reset();
  }
  return copy;
}

std::vector<std::pair<std::string, std::int64_t>> EditorTypography::rejectedFonts() const {
  std::vector<std::pair<std::string, std::int64_t>> rejected;
  for (const auto& [key, field] : kFontFields) {
    const auto& name = this->*field;
    if (name && !isValidFontFamily(*name)) rejected.emplace_back(key, utf16Length(*name));
  }
  return rejected;
}

nlohmann::ordered_json toJson(const EditorTypography& typography) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, field] : kNumberFields) {
    if (const auto& value = typography.*field) json[key] = detail::finiteNumber(key, *value);
  }
  for (const auto& [key, field] : kFontFields) {
    if (const auto& value = typography.*field) json[key] = *value;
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
  for (const auto& [key, field] : kNumberFields) {
    if (present(key)) typography.*field = detail::requireNumberMember(json, key);
  }
  for (const auto& [key, field] : kFontFields) {
    if (present(key)) typography.*field = detail::requireStringMember(json, key);
  }
  return typography;
}

}  // namespace kivo
