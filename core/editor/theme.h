#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

enum class ThemeAppearance { light, dark };
enum class ThemeContrast { standard, high };

std::string_view rawValue(ThemeAppearance appearance) noexcept;
std::string_view rawValue(ThemeContrast contrast) noexcept;

// An sRGB colour with components in 0...1.
struct ThemeColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const ThemeColor&) const = default;

  // "#rrggbb" or "#rrggbbaa" with hexadecimal digits in either case; nothing else (no spaces,
  // no three-digit or named colours).
  static std::optional<ThemeColor> parse(std::string_view text) noexcept;
};

// The colour roles of the native window chrome.
enum class ShellToken {
  accent,
  background,
  text,
  secondaryText,
  selection,
  selectionText,
  separator,
  searchHighlight,
  onAccent,
};

inline constexpr std::array<ShellToken, 9> kAllShellTokens{
    ShellToken::accent,        ShellToken::background,      ShellToken::text,
    ShellToken::secondaryText, ShellToken::selection,       ShellToken::selectionText,
    ShellToken::separator,     ShellToken::searchHighlight, ShellToken::onAccent};

// The key of the token in a theme's shell table ("secondary-text", ...).
std::string_view rawValue(ShellToken token) noexcept;

// Where a theme's palette comes from; shown to the user, never interpreted.
struct ThemeSource {
  std::string project;
  std::string url;
  std::string license;
  std::string copyright;

  bool operator==(const ThemeSource&) const = default;
};

// A note that the theme's value for a token departs from its palette.
struct ThemeDeviation {
  std::string token;
  std::string palette;
  std::string value;
  std::string reason;

  bool operator==(const ThemeDeviation&) const = default;
};

// Token or variable name to colour text.
using ThemeTable = std::map<std::string, std::string>;
using TokenNameSet = std::set<std::string, std::less<>>;

struct ThemeSchema {
  static constexpr std::int64_t version = 1;
  static constexpr std::string_view variablePrefix = "--mv-";
  // The editor colour tokens; the page's style sheet reads "--mv-" plus each of them.
  static const std::array<std::string_view, 64> editorTokens;
  static const TokenNameSet& editorTokenSet();
  static const TokenNameSet& shellTokenSet();
};

// A theme file. editorVariables() is always the editor table with every name prefixed by
// "--mv-": it is derived on construction and whenever the editor table is replaced.
class Theme {
 public:
  Theme() = default;
  Theme(std::int64_t schemaVersion, std::string id, std::string name, std::int64_t order,
        ThemeAppearance appearance, ThemeContrast contrast, ThemeSource source,
        std::vector<ThemeDeviation> deviations, ThemeTable editor, ThemeTable shell);

  std::int64_t schemaVersion = ThemeSchema::version;
  std::string id;
  std::string name;
  std::int64_t order = 0;
  ThemeAppearance appearance = ThemeAppearance::light;
  ThemeContrast contrast = ThemeContrast::standard;
  ThemeSource source;
  std::vector<ThemeDeviation> deviations;
  ThemeTable shell;

  const ThemeTable& editor() const noexcept { return editor_; }
  void setEditor(ThemeTable editor);
  const ThemeTable& editorVariables() const noexcept { return editorVariables_; }

  // The parsed shell colour of the token; opaque black when the entry is missing or no colour.
  ThemeColor shellColor(ShellToken token) const noexcept;

  bool operator==(const Theme&) const = default;

 private:
  ThemeTable editor_;
  ThemeTable editorVariables_;
};

// The file form: the ten stored keys in order ("deviations" included when empty, never
// "editorVariables"). Decoding requires every key but "deviations" (absent or null: none) and
// ignores unknown ones, "editorVariables" included; it throws EditorDecodingError with the
// coding path. Token names and colours are not checked here (ThemeCatalog::load does).
nlohmann::ordered_json toJson(const Theme& theme);
Theme themeFromJson(const nlohmann::json& json);

// The entries whose name is "--mv-" plus an editor token and whose value is a colour; every
// other entry is dropped silently. Every table of theme variables passes here before a page
// receives it.
ThemeTable validateThemeVariables(const ThemeTable& variables);

}  // namespace kivo
