#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo {

// The picked files as the file-import sheet names them: "a.md, b.md, c.md and 2 more".
inline std::string importFileList(const std::vector<std::filesystem::path>& urls) {
  std::string text;
  for (std::size_t i = 0; i < urls.size() && i < 3; ++i) {
    if (i) text += ", ";
    // A folder picked with a trailing separator still has a name.
    const std::filesystem::path name =
        urls[i].has_filename() ? urls[i].filename() : urls[i].parent_path().filename();
    text += name.string();
  }
  if (urls.size() > 3) text += " and " + std::to_string(urls.size() - 3) + " more";
  return text;
}

}  // namespace kivo
