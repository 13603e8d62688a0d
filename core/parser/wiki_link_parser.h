#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parser/note_metadata.h"
#include "parser/scalar_text.h"

namespace kivo {

// Double-bracket links: [[target]], [[target/heading]], [[target|alias]] and combinations.
// A "/" inside a title is written "\/".
struct WikiLinkParser {
  struct Link {
    std::size_t end = 0;  // just after the closing "]]"
    WikiLinkRef ref;
    std::string display;
    ScalarRange targetRange;
    std::optional<ScalarRange> headingRange;  // present whenever a separating "/" was found

    bool operator==(const Link&) const = default;
  };

  // `a` is the position of the first "[" of a "[[" in the line.
  static std::optional<Link> parse(std::u32string_view line, std::size_t a);

  WikiLinkParser() = delete;
};

enum class HeadingLinkFailure { untitled, repeated, unspellable };
// The link text naming a heading of a note, or why no link could land on it.
std::variant<std::string, HeadingLinkFailure> headingLinkText(
    std::string_view title, std::string_view heading,
    const std::vector<std::string>& earlierHeadings);

}  // namespace kivo
