/*
 * Derives key bytes with OpenSSL's HKDF: it fetches the algorithm, describes the inputs in a
 * parameter list and derives straight into the returned string. The list only points at the
 * caller's bytes, so they must stay unchanged until the derivation returns.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>

#include <memory>

#include "crypto/crypto_error.h"
#include "foundation/crypto_library.h"

namespace kivo {
namespace {

using Kdf = std::unique_ptr<EVP_KDF, decltype(&::EVP_KDF_free)>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, decltype(&::EVP_KDF_CTX_free)>;

// The cast is needed because OpenSSL uses one parameter type for input and output and takes a
// non-const pointer. The derivation only reads these bytes.
OSSL_PARAM octets(const CryptoLibrary& crypto, const char* name, std::string_view bytes) {
  return crypto.OSSL_PARAM_construct_octet_string(name, const_cast<char*>(bytes.data()),
                                                  bytes.size());
}

}  // namespace

std::string hkdfSha256(std::string_view inputKey, std::string_view salt, std::string_view info,
                       std::size_t length) {
  const CryptoLibrary& crypto = CryptoLibrary::get();
  Kdf kdf(crypto.EVP_KDF_fetch(nullptr, "HKDF", nullptr), crypto.EVP_KDF_free);
  if (!kdf) throw CryptoError::from(CryptoError::Fault::cipherFailure);
  KdfContext context(crypto.EVP_KDF_CTX_new(kdf.get()), crypto.EVP_KDF_CTX_free);
  if (!context) throw CryptoError::from(CryptoError::Fault::cipherFailure);

  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Another input needs a larger array.
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = crypto.OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = octets(crypto, OSSL_KDF_PARAM_KEY, inputKey);
  // Without a salt the info takes its slot, so the list has no gap and ends after four entries.
  if (!salt.empty()) params[count++] = octets(crypto, OSSL_KDF_PARAM_SALT, salt);
  params[count++] = octets(crypto, OSSL_KDF_PARAM_INFO, info);
  params[count] = crypto.OSSL_PARAM_construct_end();

  std::string out(length, '\0');
  // A length of 0 is refused here without asking the library.
  if (length == 0 ||
      crypto.EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), length,
                            params) != 1) {
    throw CryptoError::from(CryptoError::Fault::cipherFailure);
  }
  return out;
}

}  // namespace kivo
