#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kivo {

// Whether JSON writes `text` between its quotes as it is: printable ASCII other than the quote
// and the backslash (identifiers, hashes, base64url), which the record texts are made of.
// Eight bytes at a time, since the texts are mostly ciphertext.
inline bool isPlainJSONText(std::string_view text) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // A byte is flagged when it is below 0x20 (its borrow sets the high bit), 0x7F or above (its
  // own high bit, or one added), the quote or the backslash (a zero byte once xored). A borrow
  // or carry only leaves a byte that is flagged itself, so no byte that should be is missed.
  const auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t flagged = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    flagged |= ((w - 0x20 * ones) | w | (w + ones)) & highs;
    flagged |= zeroByte(w ^ ('"' * ones)) | zeroByte(w ^ ('\\' * ones));
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    flagged |= static_cast<std::uint64_t>(c < 0x20 || c > 0x7E || c == '"' || c == '\\');
  }
  return flagged == 0;
}

}  // namespace kivo
