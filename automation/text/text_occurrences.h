#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/note_parser.h"  // ByteRange

namespace kivo {

// Short content hashes and UTF-8 byte positions as automation clients exchange them.

// First 7 lower-case hex digits of the SHA-256 of the text's bytes.
std::string contentHash(std::string_view text);
// contentHash of the bytes in `range`, clamped to the text.
std::string contentHashOfSlice(std::string_view text, ByteRange range);
// First 7 lower-case hex digits of a raw SHA-256 digest.
std::string shortHexDigest(std::string_view digest);
// Whether a hash a client sent names this text: the 7-digit content hash or the full 64-digit
// SHA-256, trimmed of white space and in any case.
bool hashNamesText(std::string_view expected, std::string_view text);

// Scalar boundaries count an ill-formed sequence as one unit, as decodeUtf8 reads it.
// The first scalar boundary at or after `offset`, which is clamped to the text first.
std::size_t utf8IndexRoundingUp(std::int64_t offset, std::string_view text) noexcept;
// The last scalar boundary at or before `offset`, which is clamped to the text first.
std::size_t utf8IndexRoundingDown(std::int64_t offset, std::string_view text) noexcept;

bool containsLineBreak(std::string_view text) noexcept;

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string replacingInvalidUtf8(std::string_view text);

// Whole-word test of one search: word ranges of the line last asked about, reused for every
// later position on that line.
class WordBoundaryIndex {
 public:
  explicit WordBoundaryIndex(std::string_view text) : text_(text) {}

  bool isBoundary(std::size_t position);
  void loadLine(std::size_t position);

 private:
  std::string_view text_;
  std::size_t lineStart_ = 0;
  std::size_t lineEnd_ = 0;
  bool stale_ = true;
  std::vector<ByteRange> words_;
};

// Non-overlapping byte ranges of `needle` in `text`, in text order. The search runs inside
// `range` (clamped, rounded inward to scalar boundaries), compares canonically equivalent
// sequences as equal (literally when the needle holds a line break), and stops after `limit`
// ranges when one is given. Never fails.
std::vector<ByteRange> findTextOccurrences(std::string_view needle, std::string_view text,
                                           std::optional<ByteRange> range = std::nullopt,
                                           bool caseInsensitive = false, bool wholeWord = false,
                                           std::optional<std::int64_t> limit = std::nullopt);

}  // namespace kivo
