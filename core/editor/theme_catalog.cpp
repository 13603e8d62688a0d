#include "editor/theme_catalog.h"

#include "editor/editor_decoding_error.h"
#include "foundation/log.h"

namespace kivo {

namespace {

std::string prefixedByFile(std::string_view fileName, std::string_view message) {
  std::string line(fileName);
  line += ": ";
  line += message;
  return line;
}

// The file parsed and decoded by `decode`, or nullopt after logging why not.
template <typename Decode>
auto decodeFile(std::string_view data, std::string_view fileName, Decode&& decode)
    -> std::optional<decltype(decode(nlohmann::json()))> {
  try {
    return decode(nlohmann::json::parse(data));
  } catch (const nlohmann::json::exception& error) {
    Log::of("appearance").error(prefixedByFile(fileName, error.what()));
  } catch (const EditorDecodingError& error) {
    std::string description = error.what();
    if (!error.codingPath().empty()) {
      description += " at ";
      for (const auto& key : error.codingPath()) description += "/" + key;
    }
    Log::of("appearance").error(prefixedByFile(fileName, description));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Theme> ThemeCatalog::load(std::string_view data, std::string_view fileName,
                                        const Theme* fallback) {
  auto header = decodeFile(data, fileName, [](const nlohmann::json& json) {
    return Header{detail::requireIntMember(json, "schemaVersion")};
  });
  if (!header) return std::nullopt;
  if (header->schemaVersion != ThemeSchema::version) {
    Log::of("appearance")
        .error(prefixedByFile(fileName, "schemaVersion " + std::to_string(header->schemaVersion) +
                                            " is outside 1..." +
                                            std::to_string(ThemeSchema::version) + ", skipped"));
    return std::nullopt;
  }
  auto theme = decodeFile(data, fileName, themeFromJson);
  if (!theme) return std::nullopt;
  auto editor = checkTokens(theme->editor(), ThemeSchema::editorTokenSet(),
                            fallback ? &fallback->editor() : nullptr, fileName);
  if (!editor) return std::nullopt;
  auto shell = checkTokens(theme->shell, ThemeSchema::shellTokenSet(),
                           fallback ? &fallback->shell : nullptr, fileName);
  if (!shell) return std::nullopt;
  theme->setEditor(std::move(*editor));
  theme->shell = std::move(*shell);
  return theme;
}

std::optional<ThemeTable> ThemeCatalog::checkTokens(const ThemeTable& table,
                                                    const TokenNameSet& required,
                                                    const ThemeTable* fallback,
                                                    std::string_view fileName) {
  ThemeTable result;
  for (const auto& [name, value] : table) {
    if (!required.contains(name)) {
      Log::of("appearance").error(prefixedByFile(fileName, "unknown token " + name + " dropped"));
    } else if (!ThemeColor::parse(value)) {
      Log::of("appearance").error(prefixedByFile(fileName, name + " is not #rrggbb[aa], dropped"));
    } else {
      result.emplace(name, value);
    }
  }
  for (const auto& name : required) {  // the set iterates in ascending order
    if (result.contains(name)) continue;
    // A fallback built in code is not checked on load: its value must be a colour as well.
    const auto filler = fallback ? fallback->find(name) : ThemeTable::const_iterator{};
    if (fallback && filler != fallback->end() && ThemeColor::parse(filler->second)) {
      Log::of("appearance")
          .error(prefixedByFile(fileName, "token " + name + " missing, filled from " +
                                              std::string(defaultLightThemeID)));
      result.emplace(name, filler->second);
    } else {
      Log::of("appearance")
          .error(prefixedByFile(fileName,
                                "token " + name + " missing and no fallback, theme skipped"));
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace kivo
