#include "crypto/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/crypto_error.h"

namespace kivo {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw CryptoError(CryptoError::Kind::cipherFailure);
  return context;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string AesGcmSealedBox::combined() const {
  std::string out;
  out.reserve(nonce.size() + ciphertext.size() + tag.size());
  out.append(nonce).append(ciphertext).append(tag);
  return out;
}

AesGcmSealedBox sealedBoxFromCombined(std::string_view combined) {
  constexpr std::size_t kOverhead = AesGcmSealedBox::kNonceSize + AesGcmSealedBox::kTagSize;
  if (combined.size() < kOverhead) throw CryptoError(CryptoError::Kind::incorrectParameterSize);
  AesGcmSealedBox box;
  box.nonce = combined.substr(0, AesGcmSealedBox::kNonceSize);
  box.ciphertext = combined.substr(AesGcmSealedBox::kNonceSize, combined.size() - kOverhead);
  box.tag = combined.substr(combined.size() - AesGcmSealedBox::kTagSize);
  return box;
}

AesGcmSealedBox aesGcmSeal(const SymmetricKey& key, std::string_view plaintext,
                           std::string_view authenticatedData) {
  AesGcmSealedBox box;
  box.nonce.resize(AesGcmSealedBox::kNonceSize);
  if (RAND_bytes(bytesOf(box.nonce), static_cast<int>(box.nonce.size())) != 1)
    throw CryptoError(CryptoError::Kind::randomUnavailable);
  box.ciphertext.resize(plaintext.size());
  box.tag.resize(AesGcmSealedBox::kTagSize);

  CipherContext context = newContext();
  int length = 0;
  bool ok =
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(box.nonce.size()),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(box.nonce)) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(authenticatedData),
                        static_cast<int>(authenticatedData.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), bytesOf(box.ciphertext), &length, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), bytesOf(box.ciphertext) + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(box.tag.size()),
                          bytesOf(box.tag)) == 1;
  if (!ok) throw CryptoError(CryptoError::Kind::cipherFailure);
  return box;
}

std::string aesGcmOpen(const AesGcmSealedBox& box, const SymmetricKey& key,
                       std::string_view authenticatedData) {
  if (box.nonce.size() != AesGcmSealedBox::kNonceSize ||
      box.tag.size() != AesGcmSealedBox::kTagSize)
    throw CryptoError(CryptoError::Kind::incorrectParameterSize);
  std::string plaintext(box.ciphertext.size(), '\0');
  std::string tag = box.tag;

  CipherContext context = newContext();
  int length = 0;
  bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(box.nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(box.nonce)) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(authenticatedData),
                        static_cast<int>(authenticatedData.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), bytesOf(plaintext), &length, bytesOf(box.ciphertext),
                        static_cast<int>(box.ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          bytesOf(tag)) == 1;
  if (!ok) throw CryptoError(CryptoError::Kind::cipherFailure);
  if (EVP_DecryptFinal_ex(context.get(), bytesOf(plaintext) + length, &length) != 1)
    throw CryptoError(CryptoError::Kind::authenticationFailure);
  return plaintext;
}

}  // namespace kivo
