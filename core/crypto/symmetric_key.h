#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// A 256-bit key for authenticated encryption. The bytes are wiped when the key goes away and
// there is deliberately no way to print it.
class SymmetricKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Throws CryptoError malformed when `bytes` is not exactly 32 bytes long.
  explicit SymmetricKey(std::string_view bytes);
  // Throws CryptoError keyDerivationFailed when the system gives no random bytes.
  static SymmetricKey random();
  // A key from freshly derived or unwrapped bytes, which are wiped whether or not they make a
  // key (CryptoError malformed when they are not 32 bytes).
  static SymmetricKey takingBytes(std::string& bytes);

  SymmetricKey(const SymmetricKey&) = default;
  SymmetricKey& operator=(const SymmetricKey&) = default;
  ~SymmetricKey();

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  // The raw bytes, for wrapping the key itself or feeding a derivation; never for output.
  std::string_view bytes() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // Constant time, so comparing keys leaks nothing about where they differ.
  friend bool operator==(const SymmetricKey& a, const SymmetricKey& b) noexcept;

 private:
  SymmetricKey() = default;
  std::array<std::uint8_t, kSize> bytes_{};
};

// `count` bytes from the system's secure random source; CryptoError keyDerivationFailed when it
// gives none.
std::string randomBytes(std::size_t count);

// Overwrites secret bytes (key material, plaintext of a failed open) before they are freed.
void wipe(std::string& secret) noexcept;

// Wipes a secret string when the scope ends, on every way out of it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) noexcept : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(secret_); }

 private:
  std::string& secret_;
};

}  // namespace kivo
