/*
 * Reads the size and date that identify a file's state, and trims and clips recognised text.
 * clipText counts in characters, while trimmedWhitespace works on single Unicode scalars and
 * returns a view into its input.
 */
#include "ocr/ocr_job.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <chrono>
#include <vector>

#include "foundation/search_unicode.h"
#include "foundation/utf8.h"

namespace kivo {

namespace {

bool isWhitespace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

// A character counts as white space when its first scalar is.
bool isWhitespaceCharacter(std::string_view character) {
  return !character.empty() && isWhitespace(detail::decodeUtf8(character, 0).value);
}

}  // namespace

std::optional<OCRFileFacts> OCRFileFacts::read(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  const auto since =
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return OCRFileFacts{static_cast<std::int64_t>(info.st_size),
                      Timestamp(std::chrono::duration_cast<Timestamp::duration>(since))};
}

bool OCRFileFacts::matches(const OCRFileFacts& other) const noexcept {
  // Subtracts the earlier date from the later, so argument order does not matter. Dates exactly 2
  // ms apart no longer match.
  const auto apart =
      modifiedAt > other.modifiedAt ? modifiedAt - other.modifiedAt : other.modifiedAt - modifiedAt;
  return size == other.size && apart < std::chrono::milliseconds(2);
}

std::string_view trimmedWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto scalar = detail::decodeUtf8(text, begin);
    if (!isWhitespace(scalar.value)) break;
    begin += scalar.length;
  }
  std::size_t end = begin;
  // Scans forward only, moving end past each scalar that is not white space: " a b " gives begin 1
  // and end 4, hence "a b". Text of white space alone gives an empty view.
  for (std::size_t i = begin; i < text.size();) {
    const auto scalar = detail::decodeUtf8(text, i);
    i += scalar.length;
    if (!isWhitespace(scalar.value)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string clipText(std::string_view text, std::size_t limit) {
  // Few texts come near the limit: count bytes first, as no character is shorter than a byte.
  if (text.size() <= limit) return std::string(text);
  const std::vector<std::string> characters = detail::searchCharacters(text);
  if (characters.size() <= limit) return std::string(text);

  std::size_t cut = limit;
  if (!isWhitespaceCharacter(characters[limit])) {
    // Backing off is bounded: with a limit of 100 the reach is 32, so whitespace at index 80 moves
    // the cut to 80, while whitespace at 60 is too far and the cut stays at 100, inside the word.
    const std::size_t reach = limit >= 320 ? limit / 10 : 32;
    for (std::size_t i = limit; i > 0; --i) {
      if (!isWhitespaceCharacter(characters[i - 1])) continue;
      // From that whitespace (itself included) to the end of the kept part.
      if (limit - (i - 1) <= reach) cut = i - 1;
      break;
    }
  }
  std::string kept;
  for (std::size_t i = 0; i < cut; ++i) kept += characters[i];
  return std::string(trimmedWhitespace(kept));
}

}  // namespace kivo
