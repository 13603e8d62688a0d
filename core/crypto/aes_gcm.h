#pragma once

#include <string>
#include <string_view>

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

// Splits the combined form; fewer than 28 bytes fail with incorrectParameterSize.
AesGcmSealedBox sealedBoxFromCombined(std::string_view combined);

// Seals with a fresh random nonce; `authenticatedData` is checked on opening but not stored.
AesGcmSealedBox aesGcmSeal(const SymmetricKey& key, std::string_view plaintext,
                           std::string_view authenticatedData);

// The plaintext, or CryptoError authenticationFailure when key, data or box do not fit.
std::string aesGcmOpen(const AesGcmSealedBox& box, const SymmetricKey& key,
                       std::string_view authenticatedData);

}  // namespace kivo
