// Bytes made outside this code base from the written-down layouts: a box, a file and an
// envelope as peers and backups hold them. They must keep opening, so a change to any layout,
// label, nonce rule or normalisation fails here first.
#include <gtest/gtest.h>

#include "crypto/chunked_cipher.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

using namespace kivo;

namespace {

std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

const SymmetricKey kKey(std::string(32, 'k'));

}  // namespace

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
