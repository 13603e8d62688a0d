#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo {

// The tag, "#" first and ready to append to a note, that names a folder path of an import
// ("Work", "Trips" -> "#Work/Trips"; names with spaces give the closed form "#My Trips#").
// Slashes and "#" in a name become "-" and white space runs one space. Nothing for an empty
// path, a name that cleans to nothing, or a path the tag syntax cannot spell as one tag.
std::optional<std::string> folderTag(const std::vector<std::string>& names);

// The tag of the longest leading part of a folder path that can become one, and the position of
// the first name that could not (nothing when the whole path became the tag).
struct AcceptedFolderTag {
  std::optional<std::string> tag;
  std::optional<std::size_t> refused;

  // "cannot become a tag; " and what the folder's notes get instead, for a refused path.
  std::string refusalText() const;

  bool operator==(const AcceptedFolderTag&) const = default;
};
AcceptedFolderTag acceptedFolderTag(const std::vector<std::string>& names);

}  // namespace kivo
