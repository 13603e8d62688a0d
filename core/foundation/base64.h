#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Standard alphabet ("+", "/") with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);

// Strict inverse of base64Encode: nullopt for any other character, a length that is not a
// multiple of four or misplaced padding.
std::optional<std::string> base64Decode(std::string_view text);

// Base64 from outside (line-wrapped exports): every character outside the alphabet and "=" is
// passed over; what is left must decode strictly, padding only at its end.
std::optional<std::string> base64DecodeLenient(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64URLEncode(std::string_view bytes);
// The length base64URLDecode answers, checked as strictly, without decoding: nullopt unless
// every character is of the alphabet and the text is what base64URLEncode makes of its bytes.
std::optional<std::size_t> base64URLDecodedSize(std::string_view text);
// Strict inverse of base64URLEncode.
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace kivo
