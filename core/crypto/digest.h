#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The 32 raw bytes of the SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);

}  // namespace kivo
