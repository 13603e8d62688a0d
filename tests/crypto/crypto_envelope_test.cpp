#include "crypto/crypto_envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_error.h"
#include "crypto/protocol_labels.h"
#include "foundation/base64.h"
#include "test_support/error_of.h"

using namespace kivo;
using test::errorOf;

namespace {

using Kind = CryptoError::Kind;

// "pässword" with a precomposed ä, and with a plain a followed by a combining diaeresis.
const std::string kComposed = "p\xC3\xA4ssword";
const std::string kDecomposed = "pa\xCC\x88ssword";

Kind failureOf(const std::function<void()>& body) {
  auto error = errorOf<CryptoError>(body);
  return error ? error->kind() : Kind::malformed;
}

// An envelope at the lowest count every reader accepts, so the tests stay quick.
CryptoEnvelope quickEnvelope(const std::string& password) {
  return CryptoEnvelope::create(password, CryptoEnvelope::minimumIterations).first;
}

}  // namespace

TEST(CryptoEnvelope, CreatesTheStoredFormAndOpensWithEitherSpellingOfThePassword) {
  auto created = CryptoEnvelope::create(kComposed);
  auto& envelope = created.first;
  auto& vaultKey = created.second;

  const nlohmann::json json = nlohmann::json::parse(envelope.encode());
  ASSERT_EQ(json.size(), 5u) << json.dump();
  EXPECT_EQ(json.at("version"), 1);
  EXPECT_EQ(json.at("kdf"), "pbkdf2-sha256");
  EXPECT_EQ(json.at("salt").get<std::string>().size(), 24u);
  EXPECT_EQ(json.at("iterations"), 600000);
  EXPECT_EQ(json.at("wrappedVaultKey").get<std::string>().size(), 80u);
  EXPECT_EQ(CryptoEnvelope::decode(envelope.encode()), envelope);

  EXPECT_EQ(CryptoEnvelope::openVaultKey(envelope, kComposed), vaultKey);
  EXPECT_EQ(CryptoEnvelope::openVaultKey(envelope, kDecomposed), vaultKey);
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::openVaultKey(envelope, "password"); }),
            Kind::wrongPassword);
}

// Out-of-range parameters are refused before the costly derivation runs.
TEST(CryptoEnvelope, RefusesBadParametersBeforeAnyDerivation) {
  const CryptoEnvelope good = quickEnvelope("secret");
  struct Case {
    const char* name;
    std::function<void(CryptoEnvelope&)> change;
  };
  const Case cases[] = {
      {"kdf in capitals", [](CryptoEnvelope& e) { e.kdf = "PBKDF2-SHA256"; }},
      {"15-byte salt", [](CryptoEnvelope& e) { e.salt.pop_back(); }},
      {"17-byte salt", [](CryptoEnvelope& e) { e.salt.push_back('x'); }},
      {"version 2", [](CryptoEnvelope& e) { e.version = 2; }},
      {"99,999 iterations", [](CryptoEnvelope& e) { e.iterations = 99'999; }},
      {"10,000,001 iterations", [](CryptoEnvelope& e) { e.iterations = 10'000'001; }},
      {"negative iterations", [](CryptoEnvelope& e) { e.iterations = -600'000; }},
      {"iterations past 32 bits", [](CryptoEnvelope& e) { e.iterations = 4'295'567'296; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CryptoEnvelope envelope = good;
    c.change(envelope);
    const std::uint64_t before = CryptoEnvelope::derivationCount();
    EXPECT_EQ(failureOf([&] { CryptoEnvelope::openVaultKey(envelope, "secret"); }),
              Kind::malformed);
    EXPECT_EQ(CryptoEnvelope::derivationCount(), before);
  }
  // The bounds are the caller's: the same envelope opens once they admit its count.
  CryptoEnvelope cheap = good;
  cheap.iterations = 99'999;
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::openVaultKey(cheap, "secret", 1, 200'000); }),
            Kind::wrongPassword);
}

TEST(CryptoEnvelope, AlteredBoxesFailAsAWrongPasswordOrMalformed) {
  const auto [envelope, vaultKey] = CryptoEnvelope::create("secret", 100'000);
  CryptoEnvelope flipped = envelope;
  flipped.wrappedVaultKey[30] ^= 1;
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::openVaultKey(flipped, "secret"); }),
            Kind::wrongPassword);
  CryptoEnvelope shortBox = envelope;
  shortBox.wrappedVaultKey.resize(27);
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::openVaultKey(shortBox, "secret"); }), Kind::malformed);
  // A box that authenticates but holds no 32-byte key.
  CryptoEnvelope wrongLength = envelope;
  const SymmetricKey passwordKey = CryptoEnvelope::deriveKey(
      "secret", envelope.salt, static_cast<std::uint32_t>(envelope.iterations));
  wrongLength.wrappedVaultKey =
      aesGcmSeal(passwordKey, std::string(31, 'k'), ProtocolLabels::envelope).combined();
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::openVaultKey(wrongLength, "secret"); }),
            Kind::malformed);
  EXPECT_EQ(CryptoEnvelope::openVaultKey(envelope, "secret"), vaultKey);
}

TEST(CryptoEnvelope, CreateChecksThePasswordFirstThenTheCount) {
  EXPECT_EQ(failureOf([] { CryptoEnvelope::create("", 0); }), Kind::emptyPassword);
  EXPECT_EQ(failureOf([] { CryptoEnvelope::create("secret", 0); }), Kind::malformed);
  EXPECT_EQ(failureOf([] { CryptoEnvelope::create("secret", 10'000'001); }), Kind::malformed);
}

TEST(CryptoEnvelope, RewrapKeepsTheVaultKeyUnderTheNewPasswordOnly) {
  const auto created = CryptoEnvelope::create("old secret", 100'000);
  const auto& old = created.first;
  const auto& vaultKey = created.second;
  const CryptoEnvelope renewed = CryptoEnvelope::rewrap(old, "old secret", "new secret");
  EXPECT_NE(renewed.salt, old.salt);
  EXPECT_NE(renewed.wrappedVaultKey, old.wrappedVaultKey);
  EXPECT_EQ(renewed.iterations, CryptoEnvelope::defaultIterations);
  EXPECT_EQ(CryptoEnvelope::openVaultKey(renewed, "new secret"), vaultKey);
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::openVaultKey(renewed, "old secret"); }),
            Kind::wrongPassword);

  const std::uint64_t before = CryptoEnvelope::derivationCount();
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::rewrap(old, "old secret", ""); }), Kind::emptyPassword);
  EXPECT_EQ(CryptoEnvelope::derivationCount(), before);
  EXPECT_EQ(failureOf([&] { CryptoEnvelope::rewrap(old, "wrong", "new secret"); }),
            Kind::wrongPassword);
}

TEST(CryptoEnvelope, EqualityTakesEveryField) {
  const CryptoEnvelope envelope = quickEnvelope("secret");
  EXPECT_EQ(envelope, CryptoEnvelope::decode(envelope.encode()));
  const std::function<void(CryptoEnvelope&)> changes[] = {
      [](CryptoEnvelope& e) { e.version = 2; },
      [](CryptoEnvelope& e) { e.kdf = "other"; },
      [](CryptoEnvelope& e) { e.salt[0] ^= 1; },
      [](CryptoEnvelope& e) { e.iterations += 1; },
      [](CryptoEnvelope& e) { e.wrappedVaultKey[59] ^= 1; },
  };
  for (const auto& change : changes) {
    CryptoEnvelope other = envelope;
    change(other);
    EXPECT_NE(other, envelope);
  }
}

TEST(CryptoEnvelope, DecodingNeedsEveryKeyWithItsType) {
  const std::string good = quickEnvelope("secret").encode();
  for (const char* key : {"version", "kdf", "salt", "iterations", "wrappedVaultKey"}) {
    nlohmann::json missing = nlohmann::json::parse(good);
    missing.erase(key);
    EXPECT_TRUE(errorOf<CryptoEnvelopeDecodingError>([&] {
      CryptoEnvelope::decode(missing.dump());
    })) << key;
  }
  for (const char* change :
       {R"({"version":"1"})", R"({"version":1.5})", R"({"kdf":7})", R"({"salt":"not base64!"})",
        R"({"iterations":"600000"})", R"({"iterations":18446744073709551615})",
        R"({"wrappedVaultKey":null})"}) {
    nlohmann::json json = nlohmann::json::parse(good);
    json.update(nlohmann::json::parse(change));
    EXPECT_TRUE(errorOf<CryptoEnvelopeDecodingError>([&] { CryptoEnvelope::decode(json.dump()); }))
        << change;
  }
  for (const char* text : {"", "[]", "{", "null"})
    EXPECT_TRUE(errorOf<CryptoEnvelopeDecodingError>([&] { CryptoEnvelope::decode(text); }))
        << text;
  // Key order carries no meaning.
  nlohmann::json reordered = nlohmann::json::parse(good);
  EXPECT_EQ(CryptoEnvelope::decode(reordered.dump()), CryptoEnvelope::decode(good));
}
