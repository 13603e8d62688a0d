/*
 * Holds the theme token names, parses colours, and reads, writes and filters theme tables. A Theme
 * keeps its editor table in two forms, by bare token and by prefixed variable name, and setEditor
 * renews both together. Colours are stored as text and parsed where they are needed: shellColor
 * falls back to black when that fails, while validateThemeVariables drops the variable.
 * themeFromJson decodes all parts before it constructs the Theme, so an error leaves no
 * half-filled object behind.
 */
#include "editor/theme.h"

#include "editor/editor_command.h"
#include "editor/editor_decoding_error.h"

namespace kivo {

namespace {

// These three tables are indexed by enumerator value, and for appearance and contrast an index
// found in JSON is cast back to the enum. Names and enumerators must therefore stay in the same
// order; a mismatch would compile and swap meanings.
constexpr std::array<std::string_view, 2> kThemeAppearanceNames{"light", "dark"};
constexpr std::array<std::string_view, 2> kThemeContrastNames{"standard", "high"};
constexpr std::array<std::string_view, 9> kShellTokenNames{
    "accent",    "background",       "text",     "secondary-text", "selection", "selection-text",
    "separator", "search-highlight", "on-accent"};

// Returns 0 to 15, or -1 for anything else. Both cases are accepted, so 'f' and 'F' each give 15.
int hexValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ThemeTable prefixed(const ThemeTable& editor) {
  ThemeTable variables;
  for (const auto& [token, value] : editor) {
    // The prefix is turned into a std::string first because a string_view cannot be joined to a
    // string with +.
    variables.emplace(std::string(ThemeSchema::variablePrefix) + token, value);
  }
  return variables;
}

// Returns the index of the member's text in names, which the caller casts to its enum. The key
// serves both as the error path and as the label passed to wireIndexFromJson.
template <std::size_t N>
std::size_t enumMember(const nlohmann::json& object, const char* key,
                       const std::array<std::string_view, N>& names) {
  return detail::decodeNested(key, [&] {
    return detail::wireIndexFromJson(detail::requireMember(object, key), names.data(), N, key);
  });
}

ThemeSource sourceFromJson(const nlohmann::json& json) {
  // Filled by position: the values must follow the member order of ThemeSource, and as all four
  // are read as strings, a swap would go unnoticed by the compiler.
  return {detail::requireStringMember(json, "project"), detail::requireStringMember(json, "url"),
          detail::requireStringMember(json, "license"),
          detail::requireStringMember(json, "copyright")};
}

ThemeDeviation deviationFromJson(const nlohmann::json& json) {
  // By position as well: token, palette, value, reason.
  return {detail::requireStringMember(json, "token"), detail::requireStringMember(json, "palette"),
          detail::requireStringMember(json, "value"), detail::requireStringMember(json, "reason")};
}

}  // namespace

std::string_view rawValue(ThemeAppearance appearance) noexcept {
  return kThemeAppearanceNames[static_cast<std::size_t>(appearance)];
}
std::string_view rawValue(ThemeContrast contrast) noexcept {
  return kThemeContrastNames[static_cast<std::size_t>(contrast)];
}
std::string_view rawValue(ShellToken token) noexcept {
  return kShellTokenNames[static_cast<std::size_t>(token)];
}

std::optional<ThemeColor> ThemeColor::parse(std::string_view text) noexcept {
  // Seven characters are '#' and three pairs of digits, nine add a pair for alpha. Short forms
  // such as "#fff" are refused.
  if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) {
    return std::nullopt;
  }
  // Alpha starts at 1, so a colour without a fourth pair is opaque.
  double components[4] = {0, 0, 0, 1};
  // Runs three times for seven characters and four times for nine, so it stays within components.
  // "#ff8000" gives 255/255 = 1, 128/255, about 0.502, and 0, with alpha left at 1.
  for (std::size_t pair = 0; pair * 2 + 1 < text.size(); ++pair) {
    const int high = hexValue(static_cast<unsigned char>(text[1 + pair * 2]));
    const int low = hexValue(static_cast<unsigned char>(text[2 + pair * 2]));
    if (high < 0 || low < 0) return std::nullopt;
    components[pair] = (high * 16 + low) / 255.0;
  }
  return ThemeColor{components[0], components[1], components[2], components[3]};
}

// The bare names, without the variable prefix. A token not listed here is dropped by
// validateThemeVariables, and a render request that uses it is refused. The size must change along
// with the list: too many names do not compile, and too few leave an empty name at the end, which
// would let the bare prefix through as a variable.
const std::array<std::string_view, 64> ThemeSchema::editorTokens{
    "color-text",
    "color-secondary",
    "color-accent",
    "color-bg",
    "color-code-bg",
    "color-code-keyword",
    "color-code-string",
    "color-code-number",
    "color-code-comment",
    "color-code-type",
    "color-code-function",
    "color-code-property",
    "color-code-tag",
    "color-code-meta",
    "color-rule",
    "color-quote",
    "color-quote-bar",
    "color-link",
    "color-tag",
    "color-tag-bg",
    "highlight",
    "highlight-green",
    "highlight-red",
    "highlight-blue",
    "highlight-yellow",
    "highlight-purple",
    "highlight-dot-green",
    "highlight-dot-red",
    "highlight-dot-blue",
    "highlight-dot-yellow",
    "highlight-dot-purple",
    "color-selection",
    "color-search-match",
    "color-search-match-current",
    "color-popup-bg",
    "color-popup-text",
    "color-popup-selected-bg",
    "color-popup-selected-text",
    "color-shadow",
    "color-callout-note-bg",
    "color-callout-note-border",
    "color-callout-note-icon",
    "color-callout-note-title",
    "color-callout-tip-bg",
    "color-callout-tip-border",
    "color-callout-tip-icon",
    "color-callout-tip-title",
    "color-callout-important-bg",
    "color-callout-important-border",
    "color-callout-important-icon",
    "color-callout-important-title",
    "color-callout-warning-bg",
    "color-callout-warning-border",
    "color-callout-warning-icon",
    "color-callout-warning-title",
    "color-callout-caution-bg",
    "color-callout-caution-border",
    "color-callout-caution-icon",
    "color-callout-caution-title",
    "color-table-header-bg",
    "color-table-border",
    "color-math-error",
    "color-math-error-bg",
    "color-error",
};

const TokenNameSet& ThemeSchema::editorTokenSet() {
  // Built on the first call, once even if several threads arrive together, and then shared by
  // reference.
  static const TokenNameSet set(editorTokens.begin(), editorTokens.end());
  return set;
}

const TokenNameSet& ThemeSchema::shellTokenSet() {
  static const TokenNameSet set(kShellTokenNames.begin(), kShellTokenNames.end());
  return set;
}

Theme::Theme(std::int64_t schemaVersion, std::string id, std::string name, std::int64_t order,
             ThemeAppearance appearance, ThemeContrast contrast, ThemeSource source,
             std::vector<ThemeDeviation> deviations, ThemeTable editor, ThemeTable shell)
    : schemaVersion(schemaVersion),
      id(std::move(id)),
      name(std::move(name)),
      order(order),
      appearance(appearance),
      contrast(contrast),
      source(std::move(source)),
      deviations(std::move(deviations)),
      shell(std::move(shell)) {
  // Goes through setEditor so that the prefixed table is filled too. In this body the name editor
  // means the parameter.
  setEditor(std::move(editor));
}

void Theme::setEditor(ThemeTable editor) {
  // Has to come before the move, which would leave nothing to read the tokens from. If building
  // the prefixed table throws, neither stored table has changed.
  editorVariables_ = prefixed(editor);
  editor_ = std::move(editor);
}

ThemeColor Theme::shellColor(ShellToken token) const noexcept {
  auto it = shell.find(std::string(rawValue(token)));
  // A missing token and a value that does not parse end the same way, in opaque black, so the
  // caller gets a colour in either case.
  if (it != shell.end()) {
    if (auto color = ThemeColor::parse(it->second)) return *color;
  }
  return ThemeColor{0, 0, 0, 1};
}

nlohmann::ordered_json toJson(const Theme& theme) {
  nlohmann::ordered_json deviations = nlohmann::ordered_json::array();
  for (const auto& d : theme.deviations) {
    deviations.push_back(
        {{"token", d.token}, {"palette", d.palette}, {"value", d.value}, {"reason", d.reason}});
  }
  // The constructor adds the prefix again when this JSON is read back, so "editor" has to hold
  // bare token names. Deviations are written even when the list is empty.
  return {{"schemaVersion", theme.schemaVersion},
          {"id", theme.id},
          {"name", theme.name},
          {"order", theme.order},
          {"appearance", std::string(rawValue(theme.appearance))},
          {"contrast", std::string(rawValue(theme.contrast))},
          {"source",
           {{"project", theme.source.project},
            {"url", theme.source.url},
            {"license", theme.source.license},
            {"copyright", theme.source.copyright}}},
          {"deviations", deviations},
          {"editor", theme.editor()},
          {"shell", theme.shell}};
}

Theme themeFromJson(const nlohmann::json& json) {
  const auto schemaVersion = detail::requireIntMember(json, "schemaVersion");
  auto id = detail::requireStringMember(json, "id");
  auto name = detail::requireStringMember(json, "name");
  const auto order = detail::requireIntMember(json, "order");
  const auto appearance =
      static_cast<ThemeAppearance>(enumMember(json, "appearance", kThemeAppearanceNames));
  const auto contrast =
      static_cast<ThemeContrast>(enumMember(json, "contrast", kThemeContrastNames));
  auto source = detail::decodeNested(
      "source", [&] { return sourceFromJson(detail::requireMember(json, "source")); });
  std::vector<ThemeDeviation> deviations;
  // A missing or null list means no deviations; another value that is not an array is an error.
  if (auto it = json.find("deviations"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) {
      throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "deviations",
                                "deviations is not an array");
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
      // An error in the second deviation is reported under deviations, then 1, then the member.
      deviations.push_back(detail::decodeNested("deviations", [&] {
        return detail::decodeNested(std::to_string(i), [&] { return deviationFromJson((*it)[i]); });
      }));
    }
  }
  auto editor = detail::requireStringTableMember(json, "editor");
  auto shell = detail::requireStringTableMember(json, "shell");
  return Theme(schemaVersion, std::move(id), std::move(name), order, appearance, contrast,
               std::move(source), std::move(deviations), std::move(editor), std::move(shell));
}

ThemeTable validateThemeVariables(const ThemeTable& variables) {
  const auto& tokens = ThemeSchema::editorTokenSet();
  ThemeTable kept;
  for (const auto& [name, value] : variables) {
    std::string_view view(name);
    // Must come before the substr below, which throws std::out_of_range when the name is shorter
    // than the prefix.
    if (!view.starts_with(ThemeSchema::variablePrefix)) continue;
    if (!tokens.contains(view.substr(ThemeSchema::variablePrefix.size()))) continue;
    // Only the forms that ThemeColor::parse knows survive, so "red" is dropped even under a known
    // name.
    if (!ThemeColor::parse(value)) continue;
    // The text is kept as it came, not normalised; renderRequestFromJson relies on this when it
    // compares the result with its input.
    kept.emplace(name, value);
  }
  return kept;
}

}  // namespace kivo
