#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::detail {

// One scalar read from UTF-8: its value and how many bytes it took. An ill-formed sequence
// reads as U+FFFD spanning its maximal valid prefix (at least one byte), the same way ICU
// converts it, so that byte offsets and UTF-16 offsets of such text still agree everywhere.
struct Utf8Scalar {
  char32_t value;
  std::uint8_t length;
};

inline Utf8Scalar decodeUtf8(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t available = s.size() - i;
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto inRange = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < available && byteAt(k) >= lo && byteAt(k) <= hi;
  };
  constexpr char32_t kReplacement = 0xFFFD;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!inRange(1, 0x80, 0xBF)) return {kReplacement, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byteAt(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!inRange(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF)) return {kReplacement, 1};
    if (!inRange(2, 0x80, 0xBF)) return {kReplacement, 2};
    return {
        static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byteAt(1) & 0x3F) << 6) | (byteAt(2) & 0x3F)),
        3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!inRange(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF)) return {kReplacement, 1};
    if (!inRange(2, 0x80, 0xBF)) return {kReplacement, 2};
    if (!inRange(3, 0x80, 0xBF)) return {kReplacement, 3};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byteAt(1) & 0x3F) << 12) |
                                  ((byteAt(2) & 0x3F) << 6) | (byteAt(3) & 0x3F)),
            4};
  }
  return {kReplacement, 1};
}

// Whether the text is well-formed UTF-8: no sequence reads as U+FFFD unless it spells U+FFFD.
inline bool isValidUtf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Scalar scalar = decodeUtf8(s, i);
    if (scalar.value == 0xFFFD && !(scalar.length == 3 && s.substr(i, 3) == "\xEF\xBF\xBD"))
      return false;
    i += scalar.length;
  }
  return true;
}

inline int utf16Units(char32_t scalar) noexcept { return scalar >= 0x10000 ? 2 : 1; }

// UTF-16 length of decoded scalars.
inline std::int64_t utf16Length(std::u32string_view scalars) noexcept {
  std::int64_t units = 0;
  for (char32_t c : scalars) units += utf16Units(c);
  return units;
}

// Length of the run of ASCII bytes starting at `i`, at most `limit`; read eight bytes at a time.
inline std::size_t asciiRun(std::string_view s, std::size_t i, std::size_t limit) noexcept {
  const std::size_t end = i + (limit < s.size() - i ? limit : s.size() - i);
  std::size_t p = i;
  while (p + 8 <= end) {
    std::uint64_t word;
    __builtin_memcpy(&word, s.data() + p, 8);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(s[p]) < 0x80) ++p;
  return p - i;
}

// The bytes as well-formed UTF-8: each ill-formed sequence becomes U+FFFD, as decodeUtf8 reads it.
inline std::string repairedUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Scalar scalar = decodeUtf8(bytes, i);
    const std::string_view piece = bytes.substr(i, scalar.length);
    const bool invalid = scalar.value == 0xFFFD && piece != "\xEF\xBF\xBD";
    out += invalid ? std::string_view("\xEF\xBF\xBD") : piece;
    i += scalar.length;
  }
  return out;
}

}  // namespace kivo::detail
