#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

// Where a followed wiki link lands.
struct WikiLinkTarget {
  std::string noteId;
  std::optional<std::int64_t> headingIndex;  // ordinal of the linked heading, when one matched
  bool created = false;                      // the note was made for this link
  std::optional<std::int64_t> caretOffset;   // UTF-16, for a created note

  bool operator==(const WikiLinkTarget&) const = default;
};

}  // namespace kivo
