/*
 * Checks sealed note boxes through seal and open alone, reading the box's bytes to pin where each
 * part lies. Boxes are made with random keys, so the expectations concern sizes, offsets and kinds
 * of failure rather than fixed bytes. Failures are compared by kind: a box with the wrong shape is
 * malformed, while a well-shaped one that does not authenticate is tampered. The last test covers
 * the mapping that turns low-level faults into those kinds.
 */
#include "crypto/note_cipher.h"

#include <gtest/gtest.h>

#include "crypto/crypto_error.h"
#include "test_support/error_of.h"

using namespace kivo;
using test::errorOf;

namespace {

using Kind = CryptoError::Kind;

// Returns the kind that the body threw. If it threw nothing, the result is keyDerivationFailed,
// which no caller here expects, so an open that wrongly succeeds shows up as a mismatch.
Kind failureOf(const std::function<void()>& body) {
  auto error = errorOf<CryptoError>(body);
  return error ? error->kind() : Kind::keyDerivationFailed;
}

// Repeats the alphabet: byte 26 is 'a' again and byte 99 is 'v' (99 % 26 = 21).
std::string plaintextOf100Bytes() {
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

}  // namespace

TEST(NoteCipher, SealsALayoutThatOpensOnlyWithItsKeyAndContext) {
  const SymmetricKey keyA = SymmetricKey::random();
  const SymmetricKey keyB = SymmetricKey::random();
  const std::string plaintext = plaintextOf100Bytes();
  const std::string box = NoteCipher::seal(plaintext, keyA, "note-a");

  // The fixed 92 bytes are magic 4, key-wrapping nonce 12, wrapped key 48, item nonce 12 and tag
  // 16; the ciphertext is as long as the text.
  ASSERT_EQ(box.size(), 92u + 100u);
  EXPECT_EQ(box.substr(0, 4), "MNC1");
  EXPECT_EQ(NoteCipher::open(box, keyA, "note-a"), plaintext);
  EXPECT_EQ(NoteCipher::contextData("note-a"), "MNC1note-a");

  EXPECT_EQ(failureOf([&] { NoteCipher::open(box, keyB, "note-a"); }), Kind::tampered);
  EXPECT_EQ(failureOf([&] { NoteCipher::open(box, keyA, "note-b"); }), Kind::tampered);
  // An empty context is one more wrong context, not a way to skip the check.
  EXPECT_EQ(failureOf([&] { NoteCipher::open(box, keyA, ""); }), Kind::tampered);

  // One flipped bit anywhere after the magic: wrapped key (4, 70 is in the item nonce), the
  // ciphertext (80) and the last tag byte included.
  for (std::size_t offset = 4; offset < box.size(); ++offset) {
    // A fresh copy for each offset keeps exactly one bit wrong at a time. The magic is left out
    // because a change there is malformed, not tampered.
    std::string flipped = box;
    flipped[offset] ^= 0x01;
    EXPECT_EQ(failureOf([&] { NoteCipher::open(flipped, keyA, "note-a"); }), Kind::tampered)
        << "offset " << offset;
  }
}

TEST(NoteCipher, RefusesForeignShapesAsMalformed) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string box = NoteCipher::seal(plaintextOf100Bytes(), key, "n");
  std::string otherMagic = box;
  // Turns "MNC1" into "MNC2", with everything after it still valid for this key.
  otherMagic[3] = '2';
  EXPECT_EQ(failureOf([&] { NoteCipher::open(otherMagic, key, "n"); }), Kind::malformed);

  const std::string empty = NoteCipher::seal("", key, "n");
  // With no text only the fixed parts remain, so 92 is the smallest size that opens and 91 is
  // already malformed.
  ASSERT_EQ(empty.size(), 92u);
  EXPECT_EQ(NoteCipher::open(empty, key, "n"), "");
  EXPECT_EQ(failureOf([&] { NoteCipher::open(empty.substr(0, 91), key, "n"); }), Kind::malformed);
  EXPECT_EQ(failureOf([&] { NoteCipher::open("", key, "n"); }), Kind::malformed);
}

TEST(NoteCipher, EverySealIsFresh) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string first = NoteCipher::seal("same text", key, "n");
  const std::string second = NoteCipher::seal("same text", key, "n");
  EXPECT_NE(first.substr(4, 12), second.substr(4, 12));    // key-wrapping nonce
  EXPECT_NE(first.substr(64, 12), second.substr(64, 12));  // item nonce
  EXPECT_NE(first.substr(76), second.substr(76));          // item key, so ciphertext and tag
  EXPECT_EQ(NoteCipher::open(first, key, "n"), "same text");
  EXPECT_EQ(NoteCipher::open(second, key, "n"), "same text");
}

// The one mapping of the primitives' faults onto the error's cases.
TEST(CryptoError, FaultsMapOntoTheCasesInOnePlace) {
  using Fault = CryptoError::Fault;
  EXPECT_EQ(CryptoError::from(Fault::incorrectParameterSize).kind(), Kind::malformed);
  EXPECT_EQ(CryptoError::from(Fault::cipherFailure).kind(), Kind::malformed);
  EXPECT_EQ(CryptoError::from(Fault::randomUnavailable).kind(), Kind::keyDerivationFailed);
  EXPECT_EQ(CryptoError::from(Fault::authenticationFailure, Kind::wrongPassword).kind(),
            Kind::wrongPassword);
  EXPECT_EQ(CryptoError::from(Fault::authenticationFailure, Kind::tampered).kind(), Kind::tampered);
  // The second argument decides the kind for authentication failures only; here it is passed and
  // has no effect.
  EXPECT_EQ(CryptoError::from(Fault::randomUnavailable, Kind::wrongPassword).kind(),
            Kind::keyDerivationFailed);
}
