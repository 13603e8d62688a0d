#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "parser/scalar_text.h"

namespace kivo {

// Markdown link destinations and the options comment that follows an attachment link.
struct LinkDestination {
  struct Parsed {
    std::u32string text;  // as written: backslashes stay, nothing decoded
    std::size_t end = 0;  // just after the closing ")"
    ScalarRange range;    // the destination within the line
  };

  // One option value of a metadata comment, or none when the JSON value has no text form.
  struct MetadataValue {
    std::optional<std::string> text;
  };

  // `from` is the position just after the "(" of a link.
  static std::optional<Parsed> parse(std::u32string_view line, std::size_t from);
  static bool isRelativePath(std::u32string_view destination);
  // Position of the "<" of an options comment after a link that ends at `end`.
  static std::optional<std::size_t> metadataCommentStart(std::u32string_view line, std::size_t end);
  static std::map<std::string, std::string> metadata(std::u32string_view line, std::size_t end);

  LinkDestination() = delete;
};

// Decodes %XX escapes; none when an escape is malformed or the bytes are not valid UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

}  // namespace kivo
