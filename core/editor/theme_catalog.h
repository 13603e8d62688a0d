#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "editor/theme.h"

namespace kivo {

// Reading theme files. A file that fails a check is logged (category "appearance") and left
// out; nothing is raised to the caller.
struct ThemeCatalog {
  // The default light theme, the only one ever used to fill missing tokens.
  static constexpr std::string_view defaultLightThemeID = "morvelin-red";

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
