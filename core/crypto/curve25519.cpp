/*
 * Wraps OpenSSL's raw-key functions for Ed25519 signatures and X25519 key agreement, reached
 * through CryptoLibrary::get(). The helpers at the top turn raw bytes into an EVP_PKEY and back,
 * and turn a refusal by the library into a CryptoError. The two private-key classes keep raw bytes
 * plus the public key computed in their constructors, and build a new EVP_PKEY for each signature
 * or agreement. Ed25519PublicKey instead prepares its EVP_PKEY once and reuses it for each check,
 * and ed25519Verify makes one of these for a single check.
 */
#include "crypto/curve25519.h"

#include <memory>

#include "crypto/crypto_error.h"
#include "foundation/crypto_library.h"

namespace kivo {
namespace {

using Fault = CryptoError::Fault;

// Stateless, so a Pkey needs no free function passed when it is made, unlike the context pointers
// below.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { CryptoLibrary::get().EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Pkey keyFromPrivateBytes(int type, const SymmetricKey& raw) {
  Pkey key(
      CryptoLibrary::get().EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!key) throw CryptoError::from(Fault::cipherFailure);
  return key;
}

// A wrong length and a key the library refuses are separate faults here, though CryptoError::from
// documents both as malformed.
Pkey keyFromPublicBytes(int type, std::string_view raw) {
  if (raw.size() != 32) throw CryptoError::from(Fault::incorrectParameterSize);
  Pkey key(
      CryptoLibrary::get().EVP_PKEY_new_raw_public_key(type, nullptr, bytesOf(raw), raw.size()));
  if (!key) throw CryptoError::from(Fault::cipherFailure);
  return key;
}

std::string publicBytesOf(const EVP_PKEY* key) {
  std::string out(32, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, so a key of another
  // length is refused too.
  std::size_t length = out.size();
  if (CryptoLibrary::get().EVP_PKEY_get_raw_public_key(
          key, reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != out.size())
    throw CryptoError::from(Fault::cipherFailure);
  return out;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)>;

DigestContext newDigestContext(const CryptoLibrary& c) {
  DigestContext context(c.EVP_MD_CTX_new(), c.EVP_MD_CTX_free);
  if (!context) throw CryptoError::from(Fault::cipherFailure);
  return context;
}

}  // namespace

// The temporary Pkey lives until publicBytesOf has returned, so the bare pointer from get() stays
// valid while it is read.
Ed25519PrivateKey::Ed25519PrivateKey(const SymmetricKey& seed)
    : seed_(seed), publicKey_(publicBytesOf(keyFromPrivateBytes(EVP_PKEY_ED25519, seed).get())) {}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
  const CryptoLibrary& c = CryptoLibrary::get();
  const Pkey key = keyFromPrivateBytes(EVP_PKEY_ED25519, seed_);
  const DigestContext context = newDigestContext(c);
  std::string signature(kSignatureSize, '\0');
  std::size_t length = signature.size();
  // Ed25519 hashes the message itself: no digest is named, and it is signed in one call.
  if (c.EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      c.EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytesOf(message), message.size()) != 1 ||
      length != kSignatureSize)
    throw CryptoError::from(Fault::cipherFailure);
  return signature;
}

// Defined here and only declared in the header, which keeps the OpenSSL key type out of the
// header.
struct Ed25519PublicKey::Key {
  Pkey key;
};

// Copies of this object share one prepared key through the shared_ptr; the last copy to go frees
// it.
Ed25519PublicKey::Ed25519PublicKey(std::string_view raw)
    : key_(std::make_shared<const Key>(Key{keyFromPublicBytes(EVP_PKEY_ED25519, raw)})) {}

// Each call makes its own digest context, so concurrent calls share nothing here but the const
// key. A signature that does not match gives false, while a check that cannot be started throws.
bool Ed25519PublicKey::verifies(std::string_view message, std::string_view signature) const {
  if (signature.size() != Ed25519PrivateKey::kSignatureSize) return false;
  const CryptoLibrary& c = CryptoLibrary::get();
  const DigestContext context = newDigestContext(c);
  if (c.EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_->key.get()) != 1)
    throw CryptoError::from(Fault::cipherFailure);
  // Only 1 means valid: 0 and negative results both become false.
  return c.EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message),
                            message.size()) == 1;
}

bool ed25519Verify(std::string_view publicKeyBytes, std::string_view message,
                   std::string_view signature) {
  // Checked before the key is built, because the Ed25519PublicKey constructor throws for a key
  // that is not 32 bytes. A 32-byte key that the library refuses still throws.
  if (publicKeyBytes.size() != Ed25519PrivateKey::kPublicKeySize ||
      signature.size() != Ed25519PrivateKey::kSignatureSize)
    return false;
  return Ed25519PublicKey(publicKeyBytes).verifies(message, signature);
}

X25519PrivateKey X25519PrivateKey::generate() { return X25519PrivateKey(SymmetricKey::random()); }

X25519PrivateKey::X25519PrivateKey(const SymmetricKey& raw)
    : raw_(raw), publicKey_(publicBytesOf(keyFromPrivateBytes(EVP_PKEY_X25519, raw).get())) {}

SymmetricKey X25519PrivateKey::sharedSecret(std::string_view peerPublicKey) const {
  const CryptoLibrary& c = CryptoLibrary::get();
  const Pkey peer = keyFromPublicBytes(EVP_PKEY_X25519, peerPublicKey);
  const Pkey own = keyFromPrivateBytes(EVP_PKEY_X25519, raw_);
  using Context = std::unique_ptr<EVP_PKEY_CTX, decltype(&::EVP_PKEY_CTX_free)>;
  const Context context(c.EVP_PKEY_CTX_new(own.get(), nullptr), c.EVP_PKEY_CTX_free);
  // The secret is written into this plain string first, so both ways out have to deal with it:
  // wiped on failure, handed to takingBytes on success.
  std::string secret(SymmetricKey::kSize, '\0');
  std::size_t length = secret.size();
  // The library refuses a peer of low order, whose secret would be all zeros.
  const bool ok = context && c.EVP_PKEY_derive_init(context.get()) == 1 &&
                  c.EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1 &&
                  c.EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()),
                                    &length) == 1 &&
                  length == SymmetricKey::kSize;
  if (!ok) {
    // A failed step may come after bytes were written, so the buffer is cleared before the throw
    // gives its memory back.
    wipe(secret);
    throw CryptoError::from(Fault::cipherFailure);
  }
  return SymmetricKey::takingBytes(secret);
}

}  // namespace kivo
