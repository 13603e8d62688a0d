#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The 32 raw bytes of the SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);

// Raw digest bytes as lower-case hexadecimal, two digits per byte, no separators.
std::string hexDigest(std::string_view digest);

// hexDigest of the SHA-256 of the text's UTF-8 bytes: 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

}  // namespace kivo
