#pragma once

#include <string>
#include <string_view>

#include "crypto/crypto_error.h"
#include "crypto/symmetric_key.h"

namespace kivo {

// An AES-256-GCM sealed value: 12-byte nonce, ciphertext as long as the plaintext, 16-byte tag.
struct AesGcmSealedBox {
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  std::string nonce;
  std::string ciphertext;
  std::string tag;

  // nonce + ciphertext + tag
  std::string combined() const;

  bool operator==(const AesGcmSealedBox&) const = default;
};

// Splits the combined form; fewer than 28 bytes fail with CryptoError malformed.
AesGcmSealedBox sealedBoxFromCombined(std::string_view combined);

// Seals with a fresh random nonce; `authenticatedData` is checked on opening but not stored.
AesGcmSealedBox aesGcmSeal(const SymmetricKey& key, std::string_view plaintext,
                           std::string_view authenticatedData);

// Seals with the given 12-byte nonce, for formats that derive their nonces (chunk numbers). A
// nonce must never be used twice under one key.
AesGcmSealedBox aesGcmSealWithNonce(const SymmetricKey& key, std::string_view nonce,
                                    std::string_view plaintext, std::string_view authenticatedData);

// The plaintext. A box that does not authenticate with this key and data throws CryptoError of
// the kind the caller names (a wrong password for the envelope, tampering elsewhere); bad sizes
// throw malformed. No plaintext leaves a failed open.
std::string aesGcmOpen(const AesGcmSealedBox& box, const SymmetricKey& key,
                       std::string_view authenticatedData,
                       CryptoError::Kind onAuthenticationFailure);
std::string aesGcmOpen(const SymmetricKey& key, std::string_view nonce, std::string_view ciphertext,
                       std::string_view tag, std::string_view authenticatedData,
                       CryptoError::Kind onAuthenticationFailure);

// The same two operations on caller-owned memory, for streams that reuse their buffers:
// `ciphertextAndTag` takes plaintext.size() + 16 bytes, `plaintext` ciphertext.size() bytes
// (wiped when the open fails).
void aesGcmSealInto(const SymmetricKey& key, std::string_view nonce, std::string_view plaintext,
                    std::string_view authenticatedData, char* ciphertextAndTag);
void aesGcmOpenInto(const SymmetricKey& key, std::string_view nonce, std::string_view ciphertext,
                    std::string_view tag, std::string_view authenticatedData,
                    CryptoError::Kind onAuthenticationFailure, char* plaintext);

}  // namespace kivo
