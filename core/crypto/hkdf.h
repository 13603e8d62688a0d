#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// HKDF-SHA-256 (RFC 5869): `length` bytes from the input key material, the salt (empty: none)
// and the info. The result is key material: wipe it after use. CryptoError malformed when the
// crypto library refuses (a length over 8,160 bytes).
std::string hkdfSha256(std::string_view inputKey, std::string_view salt, std::string_view info,
                       std::size_t length);

}  // namespace kivo
