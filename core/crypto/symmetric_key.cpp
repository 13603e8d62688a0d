#include "crypto/symmetric_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/crypto_error.h"

namespace kivo {

SymmetricKey::SymmetricKey(std::string_view bytes) {
  if (bytes.size() != kSize) throw CryptoError(CryptoError::Kind::incorrectParameterSize);
  std::memcpy(bytes_.data(), bytes.data(), kSize);
}

SymmetricKey SymmetricKey::random() {
  SymmetricKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(kSize)) != 1)
    throw CryptoError(CryptoError::Kind::randomUnavailable);
  return key;
}

SymmetricKey::~SymmetricKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool operator==(const SymmetricKey& a, const SymmetricKey& b) noexcept {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), SymmetricKey::kSize) == 0;
}

}  // namespace kivo
