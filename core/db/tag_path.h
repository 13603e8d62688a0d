#pragma once

#include <string>
#include <string_view>

namespace kivo {

// How a tag path is written, below the note store so that the sync readers of pulled notes
// and tag preferences check it the same way.

// A tag path as typed, normalised: components trimmed, inner whitespace runs made one space,
// empty components dropped. Empty when nothing is left.
std::string normalizedTagPath(std::string_view path);

struct ValidatedTag {
  std::string path;     // normalised
  std::string literal;  // "#path", or "#path#" where the plain form would not read back
  bool operator==(const ValidatedTag&) const = default;
};
// Throws StoreError::invalidTag with `path` as passed when it normalises to nothing or no
// literal reads back as exactly this one tag.
ValidatedTag validatedTag(std::string_view path);

}  // namespace kivo
