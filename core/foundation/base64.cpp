#include "foundation/base64.h"

#include <array>
#include <cstdint>

namespace kivo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeDecodeTable(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = makeDecodeTable(kAlphabet);
constexpr auto kURLDecode = makeDecodeTable(kURLAlphabet);

// Written into a string of its final size: sync encodes every record this way.
std::string encodeWith(std::string_view bytes, const char* alphabet, bool padded) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string text(whole * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1), '=');
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    return static_cast<std::uint8_t>(bytes[i]);
  };
  char* out = text.data();
  for (std::size_t i = 0; i < whole * 3; i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *out++ = alphabet[(v >> 18) & 63];
    *out++ = alphabet[(v >> 12) & 63];
    *out++ = alphabet[(v >> 6) & 63];
    *out++ = alphabet[v & 63];
  }
  if (rest > 0) {
    const std::size_t i = whole * 3;
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *out++ = alphabet[(v >> 18) & 63];
    *out++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *out = alphabet[(v >> 6) & 63];
  }
  return text;
}

std::optional<std::uint32_t> urlDigit(char c) {
  const std::int8_t d = kURLDecode[static_cast<unsigned char>(c)];
  if (d < 0) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encodeWith(bytes, kAlphabet, true); }

std::string base64URLEncode(std::string_view bytes) {
  return encodeWith(bytes, kURLAlphabet, false);
}

std::optional<std::size_t> base64URLDecodedSize(std::string_view text) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  for (const char c : text)
    if (!urlDigit(c)) return std::nullopt;
  // Only the text that re-encodes to itself: the bits the last digit carries past the bytes
  // are zero.
  if (rest > 1) {
    const std::uint32_t last = *urlDigit(text.back());
    if ((rest == 2 && (last & 0x0F) != 0) || (rest == 3 && (last & 0x03) != 0)) return std::nullopt;
  }
  return text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

std::optional<std::string> base64URLDecode(std::string_view text) {
  const std::optional<std::size_t> size = base64URLDecodedSize(text);
  if (!size) return std::nullopt;
  // Every digit was checked above.
  const auto digit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(kURLDecode[static_cast<unsigned char>(text[i])]);
  };
  std::string bytes(*size, '\0');
  char* out = bytes.data();
  const std::size_t whole = text.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v = digit(i) << 18 | digit(i + 1) << 12 | digit(i + 2) << 6 | digit(i + 3);
    *out++ = static_cast<char>(v >> 16);
    *out++ = static_cast<char>(v >> 8);
    *out++ = static_cast<char>(v);
  }
  const std::size_t rest = text.size() - whole;
  if (rest > 0) {
    std::uint32_t v = digit(whole) << 18 | digit(whole + 1) << 12;
    if (rest == 3) v |= digit(whole + 2) << 6;
    *out++ = static_cast<char>(v >> 16);
    if (rest == 3) *out = static_cast<char>(v >> 8);
  }
  return bytes;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    if (last) {
      if (text[i + 3] == '=') ++padding;
      if (padding == 1 && text[i + 2] == '=') ++padding;
    }
    std::uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      if (j >= 4 - padding) {
        v <<= 6;
        continue;
      }
      std::int8_t d = kDecode[static_cast<unsigned char>(text[i + static_cast<std::size_t>(j)])];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::optional<std::string> base64DecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t v = 0;
  std::size_t digits = 0;   // alphabet characters read
  std::size_t padding = 0;  // "=" read; nothing but skipped characters and "=" may follow one
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) continue;
    if (padding > 0) return std::nullopt;
    v = (v << 6) | static_cast<std::uint32_t>(d);
    if (++digits % 4 == 0) {
      out.push_back(static_cast<char>((v >> 16) & 0xFF));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      out.push_back(static_cast<char>(v & 0xFF));
      v = 0;
    }
  }
  const std::size_t rest = digits % 4;
  if ((digits + padding) % 4 != 0 || padding > 2 || rest == 1 || (rest == 0 && padding > 0))
    return std::nullopt;
  if (rest == 2) out.push_back(static_cast<char>((v >> 4) & 0xFF));
  if (rest == 3) {
    out.push_back(static_cast<char>((v >> 10) & 0xFF));
    out.push_back(static_cast<char>((v >> 2) & 0xFF));
  }
  return out;
}

}  // namespace kivo
