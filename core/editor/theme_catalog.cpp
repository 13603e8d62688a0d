/*
 * Turns the JSON theme files of a resource folder into a checked list of themes. The bytes of each
 * file pass through a version check, a full decode and a token check of both colour tables, and a
 * failure at any of these steps ends that file with nullopt. The default light theme has to be
 * loaded before the others because its tables fill their gaps. The result is sorted last, and the
 * process-wide list is built once from it.
 */
#include "editor/theme_catalog.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "editor/editor_decoding_error.h"
#include "foundation/durable_file.h"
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
  // Parsing and decoding share one try block, so malformed JSON and a missing or mistyped key both
  // end as a log line and nullopt. Exceptions of other types still reach the caller.
  try {
    return decode(nlohmann::json::parse(data));
  } catch (const nlohmann::json::exception& error) {
    Log::of("appearance").error(prefixedByFile(fileName, error.what()));
  } catch (const EditorDecodingError& error) {
    std::string description = error.what();
    // The path tells which key failed: the keys "source" and "url" are logged as " at
    // /source/url".
    if (!error.codingPath().empty()) {
      description += " at ";
      for (const auto& key : error.codingPath()) description += "/" + key;
    }
    Log::of("appearance").error(prefixedByFile(fileName, description));
  }
  return std::nullopt;
}

// The file's bytes, or nullopt when it cannot be read for any reason.
std::optional<std::string> readQuietly(const std::filesystem::path& path) {
  try {
    return readFileIfExists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The "theme-*.json" files of the folder, sorted by file name; none when it cannot be listed.
std::vector<std::filesystem::path> themeFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // The error_code overloads report a missing or unreadable folder through `error` instead of
  // throwing.
  std::filesystem::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    if (path.extension() == ".json" && path.filename().string().starts_with("theme-")) {
      files.push_back(path);
    }
  }
  // An error halfway through the listing discards the names gathered so far, so a partial folder
  // is never taken for the whole one.
  if (error) return {};
  // Directory order is unspecified. Sorting makes the choice between files with the same id
  // repeatable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

}  // namespace

const std::vector<Theme>& ThemeCatalog::all() {
  // Initialisation of a local static is thread-safe and runs once. If it throws, the next call
  // tries again.
  static const std::vector<Theme> catalog = loadBundledThemes(coreResourceBundle());
  return catalog;
}

std::optional<Theme> ThemeCatalog::theme(std::string_view id, const std::vector<Theme>& catalog) {
  auto it = std::find_if(catalog.begin(), catalog.end(),
                         [&](const Theme& theme) { return theme.id == id; });
  // The match is returned as a copy, so it stays valid after the catalogue is gone.
  if (it == catalog.end()) return std::nullopt;
  return *it;
}

std::vector<Theme> ThemeCatalog::themes(ThemeAppearance appearance,
                                        const std::vector<Theme>& catalog) {
  std::vector<Theme> matching;
  std::copy_if(catalog.begin(), catalog.end(), std::back_inserter(matching),
               [&](const Theme& theme) { return theme.appearance == appearance; });
  return matching;
}

std::vector<Theme> ThemeCatalog::loadBundledThemes(const ResourceBundle& bundle) {
  const auto files = themeFiles(bundle.folder);
  // The default is recognised by its file name, "theme-morvelin-red.json", before any content is
  // read.
  const std::string defaultFileName = "theme-" + std::string(defaultLightThemeID) + ".json";

  std::optional<Theme> defaultTheme;
  auto isDefault = [&](const std::filesystem::path& path) {
    return path.filename().string() == defaultFileName;
  };
  if (auto path = std::find_if(files.begin(), files.end(), isDefault); path != files.end()) {
    if (auto bytes = readQuietly(*path)) defaultTheme = load(*bytes, defaultFileName, nullptr);
  }
  std::vector<Theme> catalog;
  if (defaultTheme) {
    // Copied rather than moved, because `defaultTheme` is still needed below as the fallback of
    // the other files.
    catalog.push_back(*defaultTheme);
  } else {
    Log::of("appearance")
        .fault("default theme " + std::string(defaultLightThemeID) + " failed to load");
  }

  for (const auto& path : files) {
    // The default file has had its one attempt above. If that failed, it is not tried again here.
    if (isDefault(path)) continue;
    const auto fileName = path.filename().string();
    auto bytes = readQuietly(path);
    if (!bytes) continue;
    // Without a default theme the fallback is null, and then only files that define every token
    // themselves get in.
    auto theme = load(*bytes, fileName, defaultTheme ? &*defaultTheme : nullptr);
    if (!theme) continue;
    // The default theme is already in the list, so another file claiming its id loses even when
    // its name sorts earlier.
    if (std::any_of(catalog.begin(), catalog.end(),
                    [&](const Theme& kept) { return kept.id == theme->id; })) {
      Log::of("appearance")
          .error(prefixedByFile(fileName, "duplicate id " + theme->id + ", skipped"));
      continue;
    }
    catalog.push_back(std::move(*theme));
  }
  // Ids are unique by now, so the comparison leaves no ties: (10, "b"), (10, "a"), (5, "z")
  // becomes z, a, b.
  std::sort(catalog.begin(), catalog.end(), [](const Theme& a, const Theme& b) {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
  });
  return catalog;
}

std::optional<Theme> ThemeCatalog::load(std::string_view data, std::string_view fileName,
                                        const Theme* fallback) {
  // The version is read on its own first, since a file of another version may not fit the full
  // decoder. Such a file is then reported by its version and not by a confusing missing key. The
  // price is that the data is parsed twice.
  auto header = decodeFile(data, fileName, [](const nlohmann::json& json) {
    return Header{detail::requireIntMember(json, "schemaVersion")};
  });
  if (!header) return std::nullopt;
  // Only an exact match passes: with version 1, both 0 and 2 are refused.
  if (header->schemaVersion != ThemeSchema::version) {
    Log::of("appearance")
        .error(prefixedByFile(fileName, "schemaVersion " + std::to_string(header->schemaVersion) +
                                            " is outside 1..." +
                                            std::to_string(ThemeSchema::version) + ", skipped"));
    return std::nullopt;
  }
  auto theme = decodeFile(data, fileName, themeFromJson);
  if (!theme) return std::nullopt;
  // The editor table goes first. If it is refused, the shell table is not examined and its
  // problems are not logged.
  auto editor = checkTokens(theme->editor(), ThemeSchema::editorTokenSet(),
                            fallback ? &fallback->editor() : nullptr, fileName);
  if (!editor) return std::nullopt;
  auto shell = checkTokens(theme->shell, ThemeSchema::shellTokenSet(),
                           fallback ? &fallback->shell : nullptr, fileName);
  if (!shell) return std::nullopt;
  // The setter also rebuilds the prefixed variables, so filled tokens reach them too. The shell
  // table has nothing derived from it and is simply assigned.
  theme->setEditor(std::move(*editor));
  theme->shell = std::move(*shell);
  return theme;
}

std::optional<ThemeTable> ThemeCatalog::checkTokens(const ThemeTable& table,
                                                    const TokenNameSet& required,
                                                    const ThemeTable* fallback,
                                                    std::string_view fileName) {
  ThemeTable result;
  // A dropped entry counts as missing in the second loop. An "accent" of "red" is therefore logged
  // twice, once as dropped and once as filled or as the reason for refusal.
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
    // The null test must come first: without a fallback, `filler` belongs to no map and may not be
    // compared.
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
