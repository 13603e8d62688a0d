#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Where the terms of a query occur in a displayed text, for highlighting.
struct SearchOffsets {
  SearchOffsets() = delete;

  // Half-open range of UTF-16 offsets.
  struct Range {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool operator==(const Range&) const = default;
  };

  // Sorted ranges, overlapping matches merged; ranges that only touch stay apart. Matching
  // ignores case and diacritics and always covers whole characters.
  static std::vector<Range> ranges(const std::vector<std::string>& terms, std::string_view text);
  // The first range that starts a word, else the first range.
  static std::optional<Range> preferredRange(const std::vector<std::string>& terms,
                                             std::string_view text);
};

}  // namespace kivo
