/*
 * Derives a key from a password, uses it to wrap a random vault key, and converts the result to
 * and from JSON. Creating and rewrapping both end in wrap(), while openVaultKey() repeats the
 * derivation with the stored salt and iterations and opens the box. decode() checks only the shape
 * of the JSON, so its values must pass through openVaultKey() before they are used. A password
 * change replaces the wrapping and leaves the vault key as it was, so data sealed under that key
 * stays readable.
 */
#include "crypto/crypto_envelope.h"

#include <atomic>
#include <climits>
#include <limits>
#include <nlohmann/json.hpp>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_error.h"
#include "crypto/protocol_labels.h"
#include "foundation/base64.h"
#include "foundation/crypto_library.h"
#include "foundation/text_normalization.h"

namespace kivo {
namespace {

// Relaxed access is enough because the count orders no other memory.
std::atomic<std::uint64_t> derivations{0};

// The reference points into `object`, which must outlive it. decode() makes sure beforehand that
// the value is a JSON object.
const nlohmann::json& member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) throw CryptoEnvelopeDecodingError(std::string("no ") + name);
  return *found;
}

std::int64_t integerMember(const nlohmann::json& object, const char* name) {
  const nlohmann::json& value = member(object, name);
  // The parser keeps non-negative numbers as unsigned, so 9,223,372,036,854,775,808 counts as an
  // integer but would turn negative in the conversion. A number such as 1.0 is a float and is
  // refused.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw CryptoEnvelopeDecodingError(std::string(name) + " is not an integer");
  }
  return value.get<std::int64_t>();
}

std::string textMember(const nlohmann::json& object, const char* name) {
  const nlohmann::json& value = member(object, name);
  if (!value.is_string()) throw CryptoEnvelopeDecodingError(std::string(name) + " is not text");
  return value.get<std::string>();
}

std::string bytesMember(const nlohmann::json& object, const char* name) {
  auto bytes = base64Decode(textMember(object, name));
  if (!bytes) throw CryptoEnvelopeDecodingError(std::string(name) + " is not Base64");
  return *bytes;
}

}  // namespace

std::string CryptoEnvelope::encode() const {
  // The ordered type writes keys in the order they are set here; the plain one would sort them.
  nlohmann::ordered_json json;
  json["version"] = version;
  json["kdf"] = kdf;
  json["salt"] = base64Encode(salt);
  json["iterations"] = iterations;
  json["wrappedVaultKey"] = base64Encode(wrappedVaultKey);
  // Invalid UTF-8 in a text field is replaced, where the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CryptoEnvelope CryptoEnvelope::decode(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw CryptoEnvelopeDecodingError("not JSON");
  if (!json.is_object()) throw CryptoEnvelopeDecodingError("not an object");
  CryptoEnvelope envelope;
  envelope.version = integerMember(json, "version");
  envelope.kdf = textMember(json, "kdf");
  envelope.salt = bytesMember(json, "salt");
  envelope.iterations = integerMember(json, "iterations");
  envelope.wrappedVaultKey = bytesMember(json, "wrappedVaultKey");
  return envelope;
}

SymmetricKey CryptoEnvelope::deriveKey(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations) {
  // Counted before the work, so a derivation that fails is included.
  derivations.fetch_add(1, std::memory_order_relaxed);
  // An accented letter can be one code point or a letter plus a combining mark. Composing first
  // makes both spellings give the same key.
  std::string composed = TextNormalization::composed(password);
  std::string derived(SymmetricKey::kSize, '\0');
  const CryptoLibrary& crypto = CryptoLibrary::get();
  // The size tests come first in the chain, so no cast to int below can overflow; a value that is
  // too large ends as keyDerivationFailed.
  const bool ok =
      iterations <= INT_MAX && composed.size() <= INT_MAX && salt.size() <= INT_MAX &&
      crypto.PKCS5_PBKDF2_HMAC(composed.data(), static_cast<int>(composed.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()),
                               static_cast<int>(salt.size()), static_cast<int>(iterations),
                               crypto.EVP_sha256(), static_cast<int>(derived.size()),
                               reinterpret_cast<unsigned char*>(derived.data())) == 1;
  wipe(composed);
  if (!ok) {
    wipe(derived);
    throw CryptoError(CryptoError::Kind::keyDerivationFailed);
  }
  return SymmetricKey::takingBytes(derived);
}

CryptoEnvelope CryptoEnvelope::wrap(const SymmetricKey& vaultKey, std::string_view password,
                                    std::int64_t iterations) {
  if (iterations < 1 || iterations > std::numeric_limits<std::uint32_t>::max())
    throw CryptoError(CryptoError::Kind::malformed);
  CryptoEnvelope envelope;
  // A new salt each time means the same password gives a different password key in every envelope.
  envelope.salt = randomBytes(saltSize);
  envelope.iterations = iterations;
  const SymmetricKey passwordKey =
      deriveKey(password, envelope.salt, static_cast<std::uint32_t>(iterations));
  envelope.wrappedVaultKey =
      aesGcmSeal(passwordKey, vaultKey.bytes(), ProtocolLabels::envelope).combined();
  return envelope;
}

std::pair<CryptoEnvelope, SymmetricKey> CryptoEnvelope::create(std::string_view password,
                                                               std::int64_t iterations) {
  if (password.empty()) throw CryptoError(CryptoError::Kind::emptyPassword);
  // The lower limit of 1 is below what openVaultKey() accepts by default: an envelope made with
  // 1,000 iterations opens only if the caller passes a smaller `minimum`.
  if (iterations < 1 || iterations > maximumIterations)
    throw CryptoError(CryptoError::Kind::malformed);
  SymmetricKey vaultKey = SymmetricKey::random();
  CryptoEnvelope envelope = wrap(vaultKey, password, iterations);
  return {std::move(envelope), std::move(vaultKey)};
}

SymmetricKey CryptoEnvelope::openVaultKey(const CryptoEnvelope& envelope, std::string_view password,
                                          std::int64_t minimum, std::int64_t maximum) {
  // The 32-bit limit holds whatever bounds the caller passes, because the cast below would turn
  // 4,294,967,297 iterations into 1.
  if (envelope.version != 1 || envelope.kdf != pbkdf2Sha256 || envelope.salt.size() != saltSize ||
      envelope.iterations < 0 || envelope.iterations > std::numeric_limits<std::uint32_t>::max() ||
      envelope.iterations < minimum || envelope.iterations > maximum) {
    throw CryptoError(CryptoError::Kind::malformed);
  }
  const SymmetricKey passwordKey =
      deriveKey(password, envelope.salt, static_cast<std::uint32_t>(envelope.iterations));
  // A wrapped key under 28 bytes cannot be split into a box and is malformed, not wrongPassword.
  std::string bytes = aesGcmOpen(sealedBoxFromCombined(envelope.wrappedVaultKey), passwordKey,
                                 ProtocolLabels::envelope, CryptoError::Kind::wrongPassword);
  return SymmetricKey::takingBytes(bytes);
}

CryptoEnvelope CryptoEnvelope::rewrap(const CryptoEnvelope& envelope, std::string_view oldPassword,
                                      std::string_view newPassword) {
  if (newPassword.empty()) throw CryptoError(CryptoError::Kind::emptyPassword);
  const SymmetricKey vaultKey = openVaultKey(envelope, oldPassword);
  // The old iteration count is not carried over: an envelope at 200,000 comes out at
  // defaultIterations. A rewrap therefore costs two derivations.
  return wrap(vaultKey, newPassword, defaultIterations);
}

std::uint64_t CryptoEnvelope::derivationCount() noexcept {
  return derivations.load(std::memory_order_relaxed);
}

}  // namespace kivo
