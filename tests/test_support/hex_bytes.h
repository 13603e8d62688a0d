#pragma once

#include <string>
#include <string_view>

namespace kivo::test {

// The bytes written as pairs of hexadecimal digits, for published test vectors.
inline std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

}  // namespace kivo::test
