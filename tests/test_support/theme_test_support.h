#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "editor/theme.h"

namespace kivo::test {

// A complete theme file (every token "#102030" or "#405060ff"); `edit` changes it before it is
// written out.
inline std::string themeFile(const std::function<void(nlohmann::json&)>& edit = {}) {
  nlohmann::json editor = nlohmann::json::object();
  for (auto token : ThemeSchema::editorTokens) editor[std::string(token)] = "#102030";
  nlohmann::json shell = nlohmann::json::object();
  for (auto token : kAllShellTokens) shell[std::string(rawValue(token))] = "#405060ff";
  nlohmann::json file = {
      {"schemaVersion", 1},
      {"id", "theme-x"},
      {"name", "Theme X"},
      {"order", 3},
      {"appearance", "dark"},
      {"contrast", "standard"},
      {"source", {{"project", "P"}, {"url", "u"}, {"license", "l"}, {"copyright", "c"}}},
      {"editor", editor},
      {"shell", shell}};
  if (edit) edit(file);
  return file.dump();
}

}  // namespace kivo::test
