#include "crypto/symmetric_key.h"

#include <string.h>

#include <cstring>

#include "crypto/crypto_error.h"
#include "foundation/crypto_library.h"

namespace kivo {
namespace {

void fillRandom(unsigned char* bytes, std::size_t count) {
  if (CryptoLibrary::get().RAND_bytes(bytes, static_cast<int>(count)) != 1)
    throw CryptoError::from(CryptoError::Fault::randomUnavailable);
}

}  // namespace

SymmetricKey::SymmetricKey(std::string_view bytes) {
  if (bytes.size() != kSize) throw CryptoError::from(CryptoError::Fault::incorrectParameterSize);
  std::memcpy(bytes_.data(), bytes.data(), kSize);
}

SymmetricKey SymmetricKey::random() {
  SymmetricKey key;
  fillRandom(key.bytes_.data(), kSize);
  return key;
}

SymmetricKey SymmetricKey::takingBytes(std::string& bytes) {
  SymmetricKey key;
  const bool fits = bytes.size() == kSize;
  if (fits) std::memcpy(key.bytes_.data(), bytes.data(), kSize);
  wipe(bytes);
  if (!fits) throw CryptoError::from(CryptoError::Fault::incorrectParameterSize);
  return key;
}

SymmetricKey::~SymmetricKey() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

bool operator==(const SymmetricKey& a, const SymmetricKey& b) noexcept {
  return constantTimeEqual(a.bytes_.data(), b.bytes_.data(), SymmetricKey::kSize);
}

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(bytes.data()), count);
  return bytes;
}

void wipe(std::string& secret) noexcept {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
}

}  // namespace kivo
