#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo {

// A 256-bit key for authenticated encryption. The bytes are wiped when the key goes away and
// there is deliberately no way to print it.
class SymmetricKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Throws CryptoError when `bytes` is not exactly 32 bytes long.
  explicit SymmetricKey(std::string_view bytes);
  static SymmetricKey random();

  SymmetricKey(const SymmetricKey&) = default;
  SymmetricKey& operator=(const SymmetricKey&) = default;
  ~SymmetricKey();

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }

  // Constant time, so comparing keys leaks nothing about where they differ.
  friend bool operator==(const SymmetricKey& a, const SymmetricKey& b) noexcept;

 private:
  SymmetricKey() = default;
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace kivo
