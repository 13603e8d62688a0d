#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"

namespace kivo {

// An Ed25519 signing key (RFC 8032) made from its 32-byte seed. The seed is held like any other
// key (wiped when the key goes away); public keys and signatures are raw bytes.
class Ed25519PrivateKey {
 public:
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // CryptoError malformed when the library refuses the seed.
  explicit Ed25519PrivateKey(const SymmetricKey& seed);

  // The 32 raw bytes of the public key.
  const std::string& publicKey() const noexcept { return publicKey_; }
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  SymmetricKey seed_;
  std::string publicKey_;
};

// Whether `signature` is a valid Ed25519 signature of `message` under the 32-byte `publicKey`;
// false for keys and signatures of the wrong size.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// An Ed25519 public key made ready once for the library, for one that checks many signatures.
// It is never changed after it is made: threads may verify with it at once.
class Ed25519PublicKey {
 public:
  // CryptoError for a key that is not 32 bytes or that the library refuses.
  explicit Ed25519PublicKey(std::string_view raw);

  // Whether `signature` is a valid signature of `message` under this key; false for one of the
  // wrong size.
  bool verifies(std::string_view message, std::string_view signature) const;

 private:
  struct Key;
  std::shared_ptr<const Key> key_;
};

// An X25519 key-agreement key (RFC 7748): a 32-byte private scalar and its public key.
class X25519PrivateKey {
 public:
  static constexpr std::size_t kPublicKeySize = 32;

  // A fresh key from the system's secure random source.
  static X25519PrivateKey generate();
  // The key of a stored private scalar.
  explicit X25519PrivateKey(const SymmetricKey& raw);

  // The private scalar, for storing the key itself; never for output.
  std::string_view rawRepresentation() const noexcept { return raw_.bytes(); }
  // The 32 raw bytes of the public key.
  const std::string& publicKey() const noexcept { return publicKey_; }
  // The 32-byte shared secret with the peer's raw public key. CryptoError malformed for a peer
  // key that is not 32 bytes, or one of low order (the secret would be all zeros).
  SymmetricKey sharedSecret(std::string_view peerPublicKey) const;

 private:
  SymmetricKey raw_;
  std::string publicKey_;
};

}  // namespace kivo
