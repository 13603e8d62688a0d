/*
 * Seals data in two layers: a random item key encrypts the plaintext, and the caller's key
 * encrypts only that item key. Opening cuts the box at fixed offsets, recovers the item key and
 * then opens the data with it. Both layers authenticate the magic and the context, so a box opens
 * only under the context it was sealed with.
 */
#include "crypto/note_cipher.h"

#include "crypto/aes_gcm.h"
#include "crypto/crypto_error.h"

namespace kivo {
namespace {

constexpr std::size_t kWrappedKeySize =
    AesGcmSealedBox::kNonceSize + SymmetricKey::kSize + AesGcmSealedBox::kTagSize;
// Ties the sum written out in the header, 4 + 60 + 28 = 92, to the real sizes, so a change to one
// of them stops the build.
static_assert(NoteCipher::overhead == NoteCipher::magic.size() + kWrappedKeySize +
                                          AesGcmSealedBox::kNonceSize + AesGcmSealedBox::kTagSize);

}  // namespace

std::string NoteCipher::contextData(std::string_view context) {
  std::string data(magic);
  data.append(context);
  return data;
}

std::string NoteCipher::seal(std::string_view plaintext, const SymmetricKey& key,
                             std::string_view context) {
  const std::string authenticated = contextData(context);
  // A new key at each call, so sealing the same text twice gives different boxes.
  const SymmetricKey itemKey = SymmetricKey::random();
  const AesGcmSealedBox wrappedKey = aesGcmSeal(key, itemKey.bytes(), authenticated);
  const AesGcmSealedBox item = aesGcmSeal(itemKey, plaintext, authenticated);
  std::string box;
  box.reserve(overhead + plaintext.size());
  box.append(magic).append(wrappedKey.combined()).append(item.combined());
  return box;
}

std::string NoteCipher::open(std::string_view box, const SymmetricKey& key,
                             std::string_view context) {
  // The size check must come first: it makes the fixed offsets below valid and keeps the
  // ciphertextSize subtraction from wrapping below zero.
  if (box.size() < overhead || box.substr(0, magic.size()) != magic)
    throw CryptoError(CryptoError::Kind::malformed);
  const std::string authenticated = contextData(context);
  const std::string_view wrapped = box.substr(magic.size(), kWrappedKeySize);
  const std::string_view item = box.substr(magic.size() + kWrappedKeySize);

  // A wrong caller's key or context already fails here, before the data itself is touched.
  std::string itemKeyBytes =
      aesGcmOpen(key, wrapped.substr(0, AesGcmSealedBox::kNonceSize),
                 wrapped.substr(AesGcmSealedBox::kNonceSize, SymmetricKey::kSize),
                 wrapped.substr(AesGcmSealedBox::kNonceSize + SymmetricKey::kSize), authenticated,
                 CryptoError::Kind::tampered);
  const SymmetricKey itemKey = SymmetricKey::takingBytes(itemKeyBytes);
  // What is left after the nonce and tag. A 100-byte box leaves an item of 36 bytes and so 8 of
  // ciphertext; a 92-byte box holds an empty plaintext.
  const std::size_t ciphertextSize =
      item.size() - AesGcmSealedBox::kNonceSize - AesGcmSealedBox::kTagSize;
  return aesGcmOpen(itemKey, item.substr(0, AesGcmSealedBox::kNonceSize),
                    item.substr(AesGcmSealedBox::kNonceSize, ciphertextSize),
                    item.substr(AesGcmSealedBox::kNonceSize + ciphertextSize), authenticated,
                    CryptoError::Kind::tampered);
}

}  // namespace kivo
