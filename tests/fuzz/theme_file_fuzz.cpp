// Input: a theme file; the first byte chooses whether a fallback theme is given. Loading never
// throws; a loaded theme has exactly the required tokens, every one a colour, and its variables
// all pass the filter every page's theme table passes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "editor/theme.h"
#include "editor/theme_catalog.h"
#include "foundation/log.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const kivo::Theme& fallback() {
  static const kivo::Theme theme = [] {
    kivo::ThemeTable editor;
    for (auto token : kivo::ThemeSchema::editorTokens) editor.emplace(token, "#808080");
    kivo::ThemeTable shell;
    for (auto token : kivo::kAllShellTokens) shell.emplace(kivo::rawValue(token), "#000000ff");
    return kivo::Theme(1, "morvelin-red", "Red", 0, kivo::ThemeAppearance::light,
                       kivo::ThemeContrast::standard, {}, {}, editor, shell);
  }();
  return theme;
}

void checkTable(const kivo::ThemeTable& table, const kivo::TokenNameSet& required) {
  require(table.size() == required.size());
  for (const auto& [name, value] : table) {
    require(required.contains(name));
    require(kivo::ThemeColor::parse(value).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kivo::Log::setSink([](kivo::LogLevel, std::string_view, std::string_view) {});
    return true;
  }();
  (void)quiet;
  const bool withFallback = size > 0 && (data[0] & 1) != 0;
  std::string_view file(reinterpret_cast<const char*>(data), size);
  if (size > 0) file.remove_prefix(1);
  auto theme = kivo::ThemeCatalog::load(file, "fuzz.json", withFallback ? &fallback() : nullptr);
  if (!theme) return 0;
  checkTable(theme->editor(), kivo::ThemeSchema::editorTokenSet());
  checkTable(theme->shell, kivo::ThemeSchema::shellTokenSet());
  require(kivo::validateThemeVariables(theme->editorVariables()) == theme->editorVariables());
  for (auto token : kivo::kAllShellTokens) {
    require(kivo::ThemeColor::parse(theme->shell.at(std::string(kivo::rawValue(token)))) ==
            theme->shellColor(token));
  }
  return 0;
}
