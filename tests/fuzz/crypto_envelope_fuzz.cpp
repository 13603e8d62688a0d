// Input: a stored password envelope's JSON. Decoding ends in an envelope or the decoding error;
// opening it checks version, kdf, salt and iteration bounds before any key derivation, and ends
// in a key or a CryptoError. The bounds are narrowed to keep each derivation cheap.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/crypto_envelope.h"
#include "crypto/crypto_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  kivo::CryptoEnvelope envelope;
  try {
    envelope = kivo::CryptoEnvelope::decode(json);
  } catch (const kivo::CryptoEnvelopeDecodingError&) {
    return 0;
  }
  if (kivo::CryptoEnvelope::decode(envelope.encode()) != envelope) std::abort();

  constexpr std::int64_t kMinimum = 1, kMaximum = 64;
  const bool admissible = envelope.version == 1 && envelope.kdf == "pbkdf2-sha256" &&
                          envelope.salt.size() == 16 && envelope.iterations >= kMinimum &&
                          envelope.iterations <= kMaximum;
  const std::uint64_t before = kivo::CryptoEnvelope::derivationCount();
  try {
    kivo::CryptoEnvelope::openVaultKey(envelope, "fuzz password", kMinimum, kMaximum);
  } catch (const kivo::CryptoError& error) {
    if (!admissible && error.kind() != kivo::CryptoError::Kind::malformed) std::abort();
  }
  if ((kivo::CryptoEnvelope::derivationCount() != before) != admissible) std::abort();
  return 0;
}
