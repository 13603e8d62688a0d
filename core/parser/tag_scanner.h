#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/scalar_text.h"

namespace kivo {

// Inline tags: "#word" and the multi-word "#two words#"; "/" separates parent and child.
struct TagScanner {
  struct Match {
    ScalarRange range;  // the whole tag as written, "#" markers included
    std::string name;   // the normalised path

    bool operator==(const Match&) const = default;
  };

  // `mask` comes from the inline scan: masked scalars are never part of a tag.
  static std::vector<Match> scan(std::u32string_view line, const std::vector<bool>& mask,
                                 bool tableRow);
  static std::string normalizedPath(std::u32string_view scalars, std::size_t from, std::size_t to);
  static std::vector<std::string> ancestorPaths(std::string_view path);
  static std::vector<std::string> tagNames(std::string_view text);
  static bool isTerminator(char32_t c);
  // Whether the "#" at `p` could open a tag before the inline scan's mask is known; a line
  // without such a "#" yields no tag.
  static bool mayOpenTag(std::u32string_view line, std::size_t p);
  static bool mayHoldTag(std::u32string_view line);
  // The same question asked of UTF-8 bytes, erring towards yes where a neighbour is not ASCII:
  // false means the text holds no tag at all.
  static bool mayHoldTag(std::string_view utf8);
  static std::optional<std::size_t> closingHash(std::u32string_view line,
                                                const std::vector<bool>& mask, std::size_t p,
                                                bool tableRow);

  TagScanner() = delete;
};

// True when some scalar is none of 0-9, ".", "/" and ":"; a tag needs one.
bool hasNonNumericScalar(std::string_view text);

// True when some scalar is none of "-", "." and "/"; a tag needs one.
bool hasNonSeparatorScalar(std::string_view text);

}  // namespace kivo
