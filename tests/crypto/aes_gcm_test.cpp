#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "foundation/base64.h"

using namespace kivo;

namespace {

CryptoError::Kind failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const CryptoError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no CryptoError";
  return CryptoError::Kind::malformed;
}

constexpr auto kTampered = CryptoError::Kind::tampered;
constexpr auto kWrong = CryptoError::Kind::wrongPassword;

}  // namespace

// A failed authentication is the case the caller names; bad sizes are malformed.
TEST(AesGcm, OpensOnlyWithTheSameKeyAndData) {
  SymmetricKey key = SymmetricKey::random();
  AesGcmSealedBox box = aesGcmSeal(key, "secret text", "context");
  std::string combined = box.combined();
  ASSERT_EQ(combined.size(), 12 + 11 + 16u);
  EXPECT_EQ(aesGcmOpen(sealedBoxFromCombined(combined), key, "context", kTampered), "secret text");
  EXPECT_NE(aesGcmSeal(key, "secret text", "context").nonce, box.nonce);

  std::string flipped = combined;
  flipped[14] ^= 1;
  EXPECT_EQ(
      failureOf([&] { aesGcmOpen(sealedBoxFromCombined(flipped), key, "context", kTampered); }),
      kTampered);
  EXPECT_EQ(failureOf([&] { aesGcmOpen(box, key, "other context", kTampered); }), kTampered);
  EXPECT_EQ(failureOf([&] { aesGcmOpen(box, SymmetricKey::random(), "context", kWrong); }), kWrong);

  // The empty plaintext seals to exactly the 28 bytes of nonce and tag; fewer cannot be a box.
  EXPECT_EQ(
      aesGcmOpen(sealedBoxFromCombined(aesGcmSeal(key, "", "").combined()), key, "", kTampered),
      "");
  EXPECT_EQ(failureOf([&] { sealedBoxFromCombined(std::string(27, 'x')); }),
            CryptoError::Kind::malformed);
  EXPECT_EQ(failureOf([&] { SymmetricKey(std::string(31, 'k')); }), CryptoError::Kind::malformed);
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64Encode(sha256("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  for (std::string bytes :
       {std::string(), std::string("a"), std::string("\0\xff\x10", 3), std::string(100, '\x7f')})
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9-", "=Zg="})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}
