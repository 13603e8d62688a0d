#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstddef>

// Every libcrypto function the core and automation call, once each.
#define KIVO_CRYPTO_FUNCTIONS(X)       \
  X(EVP_Digest)                        \
  X(EVP_MD_fetch)                      \
  X(EVP_sha256)                        \
  X(EVP_md5)                           \
  X(EVP_MD_CTX_new)                    \
  X(EVP_MD_CTX_free)                   \
  X(EVP_MD_CTX_copy_ex)                \
  X(EVP_DigestInit_ex)                 \
  X(EVP_DigestUpdate)                  \
  X(EVP_DigestFinal_ex)                \
  X(EVP_MAC_fetch)                     \
  X(EVP_MAC_free)                      \
  X(EVP_MAC_CTX_new)                   \
  X(EVP_MAC_CTX_free)                  \
  X(EVP_MAC_init)                      \
  X(EVP_MAC_update)                    \
  X(EVP_MAC_final)                     \
  X(EVP_KDF_fetch)                     \
  X(EVP_KDF_free)                      \
  X(EVP_KDF_CTX_new)                   \
  X(EVP_KDF_CTX_free)                  \
  X(EVP_KDF_derive)                    \
  X(OSSL_PARAM_construct_utf8_string)  \
  X(OSSL_PARAM_construct_octet_string) \
  X(OSSL_PARAM_construct_end)          \
  X(EVP_aes_256_gcm)                   \
  X(EVP_CIPHER_CTX_new)                \
  X(EVP_CIPHER_CTX_free)               \
  X(EVP_CIPHER_CTX_ctrl)               \
  X(EVP_EncryptInit_ex)                \
  X(EVP_EncryptUpdate)                 \
  X(EVP_EncryptFinal_ex)               \
  X(EVP_DecryptInit_ex)                \
  X(EVP_DecryptUpdate)                 \
  X(EVP_DecryptFinal_ex)               \
  X(PKCS5_PBKDF2_HMAC)                 \
  X(RAND_bytes)                        \
  X(EVP_PKEY_new_raw_private_key)      \
  X(EVP_PKEY_new_raw_public_key)       \
  X(EVP_PKEY_get_raw_public_key)       \
  X(EVP_PKEY_free)                     \
  X(EVP_DigestSignInit)                \
  X(EVP_DigestSign)                    \
  X(EVP_DigestVerifyInit)              \
  X(EVP_DigestVerify)                  \
  X(EVP_PKEY_CTX_new)                  \
  X(EVP_PKEY_CTX_free)                 \
  X(EVP_PKEY_derive_init)              \
  X(EVP_PKEY_derive_set_peer)          \
  X(EVP_PKEY_derive)                   \
  X(OPENSSL_thread_stop)

namespace kivo {

// libcrypto, loaded the first time a digest, a cipher or a random key is needed rather than at
// every start of the tool: bound at load time it was over a third of a start that listing notes
// or printing the version never needed it for. It stays the system's library, so its security
// fixes still reach us. The entries have the types of the library's own declarations.
struct CryptoLibrary {
#define KIVO_CRYPTO_ENTRY(name) decltype(&::name) name;
  KIVO_CRYPTO_FUNCTIONS(KIVO_CRYPTO_ENTRY)
#undef KIVO_CRYPTO_ENTRY

  // The loaded library: every use of libcrypto goes through here. Throws std::runtime_error
  // naming the library when it cannot be loaded or lacks one of the entries.
  static const CryptoLibrary& get();
  // The library if something in this process has loaded it already, else null; never loads.
  static const CryptoLibrary* ifLoaded() noexcept;
};

// Whether the `count` bytes at `a` and `b` are equal, in time that depends only on `count`.
// Needs no library, so it may run where nothing can be reported.
bool constantTimeEqual(const void* a, const void* b, std::size_t count) noexcept;

}  // namespace kivo
