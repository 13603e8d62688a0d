#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // What earlier reads of destinations in one line learned, so that a line with many failed
  // links is not rescanned from each of them. Only for one line, and never changes a result.
  class LineMemo {
   public:
    explicit LineMemo(std::u32string_view line) : line_(line) {}

   private:
    friend struct LinkDestination;
    void buildBareTable();

    std::u32string_view line_;
    int bareReads_ = 0;
    bool hasBareTable_ = false;
    std::vector<std::ptrdiff_t> depth_;          // paren depth before each position
    std::vector<std::size_t> closeAtSameDepth_;  // first ")" back at that depth, same stretch
    std::vector<std::size_t> stretchEnd_;        // the whitespace or line end that stops a read
    std::ptrdiff_t finalDepth_ = 0;
    // Per title closer ('"', '\'', ')'): a read from here on found none.
    std::size_t titleFailedFrom_[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
  };

  // `from` is the position just after the "(" of a link.
  static std::optional<Parsed> parse(std::u32string_view line, std::size_t from,
                                     LineMemo* memo = nullptr);
  static bool isRelativePath(std::u32string_view destination);
  // Position of the "<" of an options comment after a link that ends at `end`.
  static std::optional<std::size_t> metadataCommentStart(std::u32string_view line, std::size_t end);
  static std::map<std::string, std::string> metadata(std::u32string_view line, std::size_t end);

  LinkDestination() = delete;
};

// Decodes %XX escapes; none when an escape is malformed or the bytes are not valid UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);
// The bytes behind %XX escapes, whatever they are; none when an escape is malformed.
std::optional<std::string> percentDecodedBytes(std::string_view text);

}  // namespace kivo
