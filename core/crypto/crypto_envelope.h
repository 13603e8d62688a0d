#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/symmetric_key.h"
#include "foundation/error.h"

namespace kivo {

// Stored JSON of a password envelope that does not decode: a key missing, a wrong type, or a
// byte field that is not Base64.
class CryptoEnvelopeDecodingError : public Error {
 public:
  explicit CryptoEnvelopeDecodingError(std::string reason)
      : Error("The notes password data could not be read: " + reason + ".") {}
};

// The notes password's envelope: PBKDF2-HMAC-SHA256 of the password wraps the random vault key
// that seals every locked note. Stored as JSON in the library and compared field by field.
struct CryptoEnvelope {
  static constexpr std::int64_t defaultIterations = 600'000;
  // The bounds every reader accepts: below them a stolen envelope is too cheap to attack, above
  // them a hostile one makes unlocking hang.
  static constexpr std::int64_t minimumIterations = 100'000;
  static constexpr std::int64_t maximumIterations = 10'000'000;
  static constexpr std::string_view pbkdf2Sha256 = "pbkdf2-sha256";
  static constexpr std::size_t saltSize = 16;

  std::int64_t version = 1;
  std::string kdf{pbkdf2Sha256};
  std::string salt;  // 16 random bytes
  std::int64_t iterations = defaultIterations;
  std::string wrappedVaultKey;  // AES-GCM combined box of the 32 key bytes (60 bytes)

  bool operator==(const CryptoEnvelope&) const = default;

  // {"version":…,"kdf":…,"salt":…,"iterations":…,"wrappedVaultKey":…}, bytes in Base64.
  std::string encode() const;
  // Needs exactly the five keys' types; the values are checked by openVaultKey only.
  static CryptoEnvelope decode(std::string_view json);

  // A new random vault key and its envelope. emptyPassword first, then malformed for iterations
  // outside 1 to 10,000,000.
  static std::pair<CryptoEnvelope, SymmetricKey> create(
      std::string_view password, std::int64_t iterations = defaultIterations);
  // An envelope around `vaultKey` with a fresh salt and nonce.
  static CryptoEnvelope wrap(const SymmetricKey& vaultKey, std::string_view password,
                             std::int64_t iterations);
  // The vault key. Version, kdf, salt size and iteration bounds are checked before any
  // derivation (malformed); a password that does not open the key, or an altered box, is
  // wrongPassword.
  static SymmetricKey openVaultKey(const CryptoEnvelope& envelope, std::string_view password,
                                   std::int64_t minimum = minimumIterations,
                                   std::int64_t maximum = maximumIterations);
  // The same vault key under a new password (emptyPassword before anything else).
  static CryptoEnvelope rewrap(const CryptoEnvelope& envelope, std::string_view oldPassword,
                               std::string_view newPassword);
  // PBKDF2-HMAC-SHA256 of the NFC form of the password: the 32-byte password key.
  static SymmetricKey deriveKey(std::string_view password, std::string_view salt,
                                std::uint32_t iterations);

  // Test hook: how many derivations this process has started.
  static std::uint64_t derivationCount() noexcept;
};

}  // namespace kivo
