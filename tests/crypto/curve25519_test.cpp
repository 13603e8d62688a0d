// Ed25519 and X25519 through the loaded library, against the RFCs' published vectors.
#include "crypto/curve25519.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "test_support/error_of.h"
#include "test_support/hex_bytes.h"

using namespace kivo;
using test::errorOf;
using test::unhex;

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Curve25519, Ed25519KeysAndSignaturesFromSeedsMatchThePublishedVectors) {
  // Each field is hex text, the message too: "72" stands for the single byte 0x72, and "" for the
  // empty message.
  struct Case {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    // The 32-byte seed is the whole input; the public key is derived from it, so a wrong
    // derivation fails before any signing happens.
    const Ed25519PrivateKey key{SymmetricKey(unhex(c.seed))};
    EXPECT_EQ(hexDigest(key.publicKey()), c.publicKey);
    const std::string message = unhex(c.message);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte. A signer
    // that mixed in fresh randomness would still pass the verification below but not this
    // comparison.
    const std::string signature = key.sign(message);
    EXPECT_EQ(hexDigest(signature), c.signature);
    EXPECT_TRUE(ed25519Verify(key.publicKey(), message, signature));
  }
}

TEST(Curve25519, Ed25519VerificationRefusesAnyChangeAndWrongSizes) {
  const Ed25519PrivateKey key{SymmetricKey(std::string(32, 's'))};
  const Ed25519PrivateKey other{SymmetricKey(std::string(32, 't'))};
  const std::string message = "POST\n/v1/push\n1700000000";
  const std::string signature = key.sign(message);
  std::string changedSignature = signature;
  // Byte 10 lies in the first half of the 64-byte signature. Flipping one bit keeps the size
  // right, so the refusal has to come from the signature check itself.
  changedSignature[10] ^= 1;
  EXPECT_TRUE(ed25519Verify(key.publicKey(), message, signature));
  EXPECT_FALSE(ed25519Verify(key.publicKey(), message + "0", signature));
  EXPECT_FALSE(ed25519Verify(key.publicKey(), message, changedSignature));
  EXPECT_FALSE(ed25519Verify(other.publicKey(), message, signature));
  // Dropping one byte leaves a 31-byte key here and a 63-byte signature below. Both must come back
  // as false: an exception would fail the test.
  EXPECT_FALSE(ed25519Verify(key.publicKey().substr(1), message, signature));
  EXPECT_FALSE(ed25519Verify(key.publicKey(), message, signature.substr(1)));
}

// RFC 7748 section 6.1: both sides reach the published shared secret.
TEST(Curve25519, X25519AgreesOnThePublishedSharedSecret) {
  // The scalars are given unclamped: Alice's first byte 0x77 has its low three bits set, and
  // X25519 clears them (0x70) when it uses the key.
  const X25519PrivateKey alice{
      SymmetricKey(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))};
  const X25519PrivateKey bob{
      SymmetricKey(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))};
  EXPECT_EQ(hexDigest(alice.publicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexDigest(bob.publicKey()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both results are compared with the published value, not just with each other, so a mistake
  // that both sides share still fails.
  EXPECT_EQ(hexDigest(alice.sharedSecret(bob.publicKey()).bytes()), shared);
  EXPECT_EQ(hexDigest(bob.sharedSecret(alice.publicKey()).bytes()), shared);
  // Exported bytes must rebuild a key with the same public half.
  EXPECT_EQ(X25519PrivateKey(SymmetricKey(alice.rawRepresentation())).publicKey(),
            alice.publicKey());
}

TEST(Curve25519, X25519RefusesPeerKeysOfTheWrongSizeOrOfLowOrder) {
  const X25519PrivateKey key = X25519PrivateKey::generate();
  EXPECT_NE(X25519PrivateKey::generate().publicKey(), key.publicKey());
  // The first two peers are one byte short and one byte long. The other two have the right 32
  // bytes but encode, little-endian, the points u = 0 and u = 1, whose shared secret is zero for
  // every private key. The fill constructor supplies the zero bytes because a plain literal would
  // end at its first NUL.
  for (const std::string& peer :
       {std::string(31, '\x09'), std::string(33, '\x09'), std::string(32, '\0'),
        std::string("\x01") + std::string(31, '\0')}) {
    const auto error = errorOf<CryptoError>([&] { key.sharedSecret(peer); });
    // Stops the test when nothing was thrown, since the next line dereferences the result.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CryptoError::Kind::malformed);
  }
}
