// Published test vectors through the functions the formats use, and bytes made outside this code
// base from the written-down layouts (a box, a file and an envelope as peers and backups hold
// them): a wrong byte order, a changed label or nonce rule, a missed normalisation or a swapped
// argument shows up here before it reaches a stored file.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_envelope.h"
#include "crypto/digest.h"
#include "crypto/hkdf.h"
#include "crypto/note_cipher.h"
#include "test_support/file_bytes.h"
#include "test_support/hex_bytes.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using test::unhex;

namespace {

std::string run(unsigned char from, unsigned char to) {
  std::string bytes;
  for (unsigned c = from; c <= to; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

std::string hexOf(const SymmetricKey& key) { return hexDigest(key.bytes()); }

const SymmetricKey kKey(std::string(32, 'k'));

}  // namespace

// RFC 7914 section 11, PBKDF2-HMAC-SHA-256 (first 32 bytes of each derived key).
TEST(KnownAnswers, Pbkdf2Sha256ThroughDeriveKey) {
  EXPECT_EQ(hexOf(CryptoEnvelope::deriveKey("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(hexOf(CryptoEnvelope::deriveKey("Password", "NaCl", 80000)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

// The AES-256 test cases 13 to 16 published with GCM (McGrew and Viega): byte-exact, and each
// opens again.
TEST(KnownAnswers, AesGcm256ThroughTheSealThatTakesANonce) {
  const std::string key15 =
      unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string nonce15 = unhex("cafebabefacedbaddecaf888");
  const std::string plain15 = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string cipher15 = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  struct Case {
    const char* name;
    std::string key, nonce, plaintext, data, ciphertext, tag;
  };
  const Case cases[] = {
      {"13", std::string(32, '\0'), std::string(12, '\0'), "", "", "",
       unhex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"14", std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       unhex("cea7403d4d606b6e074ec5d3baf39d18"), unhex("d0d1c8a799996bf0265b98b5d48ab919")},
      {"15", key15, nonce15, plain15, "", cipher15, unhex("b094dac5d93471bdec1a502270e3cc6c")},
      {"16", key15, nonce15, plain15.substr(0, 60),
       unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), cipher15.substr(0, 60),
       unhex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SymmetricKey key(c.key);
    const AesGcmSealedBox box = aesGcmSealWithNonce(key, c.nonce, c.plaintext, c.data);
    EXPECT_EQ(hexDigest(box.ciphertext), hexDigest(c.ciphertext));
    EXPECT_EQ(hexDigest(box.tag), hexDigest(c.tag));
    EXPECT_EQ(box.nonce, c.nonce);
    EXPECT_EQ(aesGcmOpen(key, c.nonce, c.ciphertext, c.tag, c.data, CryptoError::Kind::tampered),
              c.plaintext);
  }
}

// RFC 5869 appendix A, cases 1 to 3 (SHA-256); case 3 has neither salt nor info.
TEST(KnownAnswers, HkdfSha256) {
  EXPECT_EQ(hexDigest(hkdfSha256(std::string(22, '\x0b'), run(0x00, 0x0c), run(0xf0, 0xf9), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(
      hexDigest(hkdfSha256(run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff), 82)),
      "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
      "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
  EXPECT_EQ(hexDigest(hkdfSha256(std::string(22, '\x0b'), "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(StoredFormats, ABoxFromElsewhereOpens) {
  const std::string box = unhex(
      "4d4e433101010101010101010101010157eefaa971f896eb4d333a747a9a7f086c0e8efdb152559a31c68387"
      "60be6b8bf229c6b988fcfae7651a3567808b5e37020202020202020202020202f34d75d7d63f7d1aae573688"
      "82a5fbb1616a1ca0d6");
  EXPECT_EQ(NoteCipher::open(box, kKey, "note-1"), "hello");
}

TEST(StoredFormats, AFileFromElsewhereReads) {
  test::TempDir dir;
  test::putBytes(dir.path() / "file.mch",
                 unhex("4d43483103030303030303030404040404040404040404043a428c9b12ca7640b4a4eb04"
                       "60ee596641f964991345d80879f89585b4720e00b1639b37ee6d4b4cca7592c0af54103a"
                       "cc5f55fdeda7909d80c4d70de6f281236d9fc5"));
  EXPECT_EQ(ChunkedCipher::decryptData(dir.path() / "file.mch", kKey, "file-1", 3), "abc");
}

TEST(StoredFormats, AnEnvelopeFromElsewhereOpens) {
  const CryptoEnvelope envelope = CryptoEnvelope::decode(
      R"({"version":1,"kdf":"pbkdf2-sha256","salt":"BQUFBQUFBQUFBQUFBQUFBQ==","iterations":2,)"
      R"("wrappedVaultKey":"BgYGBgYGBgYGBgYGdMpk+uNnHcIJ9hzfl06H/IeA4nom2RZomJKtMdfvu6AIvalMlDd5J3ER6bdkvOBf"})");
  // Made with the precomposed "pässword"; typed here decomposed.
  EXPECT_EQ(CryptoEnvelope::openVaultKey(envelope, "pa\xCC\x88ssword", 1, 64), kKey);
}

// RFC 4231 test cases 2 and 6 (a key longer than the block), and the constant-time check that
// tells two vault keys apart.
TEST(KnownAnswerTest, HmacSha256) {
  EXPECT_EQ(hexDigest(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexDigest(hmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  const std::string code = hmacSha256(kKey.bytes(), "label");
  EXPECT_TRUE(hmacSha256Matches(kKey.bytes(), "label", code));
  EXPECT_FALSE(hmacSha256Matches(std::string(32, 'j'), "label", code));
  EXPECT_FALSE(hmacSha256Matches(kKey.bytes(), "label", code.substr(1)));
}

// FIPS 180-2's examples, digested at once on several threads (each keeps its own context
// between digests) and streamed beside them: a context shared between threads, or left in the
// middle of one digest when the next starts, gives a wrong one here.
TEST(KnownAnswerTest, Sha256OnSeveralThreadsAtOnce) {
  const struct Case {
    std::string text, digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const Case& c = cases[(t + round) % std::size(cases)];
        Sha256 streamed;
        streamed.update(std::string_view(c.text).substr(0, c.text.size() / 2));
        if (sha256Hex(c.text) != c.digest) ++wrong;
        streamed.update(std::string_view(c.text).substr(c.text.size() / 2));
        if (hexDigest(streamed.digest()) != c.digest) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}
