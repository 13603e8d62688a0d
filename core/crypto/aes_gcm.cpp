#include "crypto/aes_gcm.h"

#include <string.h>

#include <climits>
#include <cstring>
#include <memory>

#include "foundation/crypto_library.h"

namespace kivo {
namespace {

using Fault = CryptoError::Fault;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)>;

CipherContext newContext(const CryptoLibrary& crypto) {
  CipherContext context(crypto.EVP_CIPHER_CTX_new(), crypto.EVP_CIPHER_CTX_free);
  if (!context) throw CryptoError::from(Fault::cipherFailure);
  return context;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL counts in int: anything longer is refused rather than cut.
void requireCipherLengths(std::string_view a, std::string_view b) {
  if (a.size() > INT_MAX || b.size() > INT_MAX)
    throw CryptoError::from(Fault::incorrectParameterSize);
}

}  // namespace

std::string AesGcmSealedBox::combined() const {
  std::string out;
  out.reserve(nonce.size() + ciphertext.size() + tag.size());
  out.append(nonce).append(ciphertext).append(tag);
  return out;
}

AesGcmSealedBox sealedBoxFromCombined(std::string_view combined) {
  constexpr std::size_t kOverhead = AesGcmSealedBox::kNonceSize + AesGcmSealedBox::kTagSize;
  if (combined.size() < kOverhead) throw CryptoError::from(Fault::incorrectParameterSize);
  AesGcmSealedBox box;
  box.nonce = combined.substr(0, AesGcmSealedBox::kNonceSize);
  box.ciphertext = combined.substr(AesGcmSealedBox::kNonceSize, combined.size() - kOverhead);
  box.tag = combined.substr(combined.size() - AesGcmSealedBox::kTagSize);
  return box;
}

AesGcmSealedBox aesGcmSeal(const SymmetricKey& key, std::string_view plaintext,
                           std::string_view authenticatedData) {
  return aesGcmSealWithNonce(key, randomBytes(AesGcmSealedBox::kNonceSize), plaintext,
                             authenticatedData);
}

AesGcmSealedBox aesGcmSealWithNonce(const SymmetricKey& key, std::string_view nonce,
                                    std::string_view plaintext,
                                    std::string_view authenticatedData) {
  std::string sealed(plaintext.size() + AesGcmSealedBox::kTagSize, '\0');
  aesGcmSealInto(key, nonce, plaintext, authenticatedData, sealed.data());
  AesGcmSealedBox box;
  box.nonce = nonce;
  box.tag = sealed.substr(plaintext.size());
  sealed.resize(plaintext.size());
  box.ciphertext = std::move(sealed);
  return box;
}

void aesGcmSealInto(const SymmetricKey& key, std::string_view nonce, std::string_view plaintext,
                    std::string_view authenticatedData, char* ciphertextAndTag) {
  if (nonce.size() != AesGcmSealedBox::kNonceSize)
    throw CryptoError::from(Fault::incorrectParameterSize);
  requireCipherLengths(plaintext, authenticatedData);
  auto* out = reinterpret_cast<unsigned char*>(ciphertextAndTag);

  const CryptoLibrary& c = CryptoLibrary::get();
  CipherContext context = newContext(c);
  int length = 0;
  int finalLength = 0;
  bool ok =
      c.EVP_EncryptInit_ex(context.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) == 1 &&
      c.EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(nonce)) == 1 &&
      c.EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(authenticatedData),
                          static_cast<int>(authenticatedData.size())) == 1 &&
      c.EVP_EncryptUpdate(context.get(), out, &length, bytesOf(plaintext),
                          static_cast<int>(plaintext.size())) == 1 &&
      c.EVP_EncryptFinal_ex(context.get(), out + length, &finalLength) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                            static_cast<int>(AesGcmSealedBox::kTagSize),
                            out + plaintext.size()) == 1;
  if (!ok) throw CryptoError::from(Fault::cipherFailure);
}

std::string aesGcmOpen(const AesGcmSealedBox& box, const SymmetricKey& key,
                       std::string_view authenticatedData,
                       CryptoError::Kind onAuthenticationFailure) {
  return aesGcmOpen(key, box.nonce, box.ciphertext, box.tag, authenticatedData,
                    onAuthenticationFailure);
}

std::string aesGcmOpen(const SymmetricKey& key, std::string_view nonce, std::string_view ciphertext,
                       std::string_view tag, std::string_view authenticatedData,
                       CryptoError::Kind onAuthenticationFailure) {
  std::string plaintext(ciphertext.size(), '\0');
  aesGcmOpenInto(key, nonce, ciphertext, tag, authenticatedData, onAuthenticationFailure,
                 plaintext.data());
  return plaintext;
}

void aesGcmOpenInto(const SymmetricKey& key, std::string_view nonce, std::string_view ciphertext,
                    std::string_view tag, std::string_view authenticatedData,
                    CryptoError::Kind onAuthenticationFailure, char* plaintext) {
  if (nonce.size() != AesGcmSealedBox::kNonceSize || tag.size() != AesGcmSealedBox::kTagSize)
    throw CryptoError::from(Fault::incorrectParameterSize);
  requireCipherLengths(ciphertext, authenticatedData);
  auto* out = reinterpret_cast<unsigned char*>(plaintext);
  unsigned char expectedTag[AesGcmSealedBox::kTagSize];
  std::memcpy(expectedTag, tag.data(), sizeof expectedTag);

  const CryptoLibrary& c = CryptoLibrary::get();
  CipherContext context = newContext(c);
  int length = 0;
  int finalLength = 0;
  bool ok =
      c.EVP_DecryptInit_ex(context.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) == 1 &&
      c.EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(nonce)) == 1 &&
      c.EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(authenticatedData),
                          static_cast<int>(authenticatedData.size())) == 1 &&
      c.EVP_DecryptUpdate(context.get(), out, &length, bytesOf(ciphertext),
                          static_cast<int>(ciphertext.size())) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, sizeof expectedTag, expectedTag) ==
          1;
  if (ok && c.EVP_DecryptFinal_ex(context.get(), out + length, &finalLength) == 1) return;
  // Bytes decrypted before the check are unauthenticated: none of them may be seen.
  if (!ciphertext.empty()) ::explicit_bzero(out, ciphertext.size());
  if (!ok) throw CryptoError::from(Fault::cipherFailure);
  throw CryptoError::from(Fault::authenticationFailure, onAuthenticationFailure);
}

}  // namespace kivo
