#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "editor/theme.h"
#include "foundation/app_identity.h"

namespace kivo {

// The themes the application offers, read from the "theme-*.json" files of the resources. A
// file that fails a check is logged (category "appearance") and left out; nothing is raised to
// the caller.
struct ThemeCatalog {
  // The default light theme, the only one ever used to fill missing tokens.
  static constexpr std::string_view defaultLightThemeID = "morvelin-red";
  static constexpr std::string_view defaultDarkThemeID = "morvelin-dark";

  // The catalogue of the core resources: loaded on first use (callers block meanwhile) and kept
  // unchanged for the life of the process, so changed files take effect at the next launch.
  static const std::vector<Theme>& all();
  // The first theme with exactly this id.
  static std::optional<Theme> theme(std::string_view id, const std::vector<Theme>& catalog = all());
  // The themes of one appearance, in catalogue order.
  static std::vector<Theme> themes(ThemeAppearance appearance,
                                   const std::vector<Theme>& catalog = all());

  // Reads the catalogue from the theme files of `bundle`: the default light theme first, with
  // no fallback (every token its own); then the other files in file-name order, each filled from
  // the default theme. Of two files with one id the first by file name is kept. Sorted by order,
  // then id. Unreadable files are left out silently.
  static std::vector<Theme> loadBundledThemes(const ResourceBundle& bundle);

  // What is read of a file before the rest: its format version.
  struct Header {
    std::int64_t schemaVersion = 0;
    bool operator==(const Header&) const = default;
  };

  // Decodes and checks one theme file. `fileName` names it in log messages only; `fallback`
  // (the default light theme) fills tokens the file lacks or spells wrongly.
  static std::optional<Theme> load(std::string_view data, std::string_view fileName,
                                   const Theme* fallback);

  // The table with exactly the required names, each a parsable colour: unknown names and bad
  // values are dropped (logged); a missing name takes the fallback's value when the fallback
  // has it as a colour, otherwise the table is refused (nullopt) at the first missing name in
  // ascending order.
  static std::optional<ThemeTable> checkTokens(const ThemeTable& table,
                                               const TokenNameSet& required,
                                               const ThemeTable* fallback,
                                               std::string_view fileName);
};

}  // namespace kivo
