#include "clouddb/cloud_payload_sealer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"

using namespace kivo;

namespace {

const SymmetricKey kKey = SymmetricKey::random();
const CloudPayloadSealer kSealer("ck-account", kKey);

OpenedPayload live(std::string bytes) { return {OpenedPayload::Live{std::move(bytes)}}; }
OpenedPayload deleted(std::int64_t at) { return {OpenedPayload::Deleted{at}}; }

// Seals raw plaintext for the note "n1" as the sealer would, for kinds the sealer never makes.
std::string sealedPlaintext(const std::string& plaintext) {
  return NoteCipher::seal(plaintext, kKey, kSealer.associatedData(SyncEntityType::note, "n1"));
}

template <class E>
std::function<bool(const std::exception&)> is(typename E::Kind kind) {
  return [kind](const std::exception& error) {
    const auto* typed = dynamic_cast<const E*>(&error);
    return typed != nullptr && typed->kind() == kind;
  };
}

}  // namespace

TEST(CloudPayloadSealer, WhatIsSealedOpensAsItWas) {
  struct Case {
    const char* name;
    std::function<std::string()> seal;
    OpenedPayload expected;
    std::size_t sealedSize;
  };
  const std::string largest(CloudPayloadSealer::maxPayloadBytes, 'x');
  const Case cases[] = {
      {"empty payload", [] { return kSealer.seal("", SyncEntityType::note, "n1"); }, live(""), 93},
      {"payload with a NUL and a kind byte",
       [] { return kSealer.seal(std::string("\x02\0z", 3), SyncEntityType::note, "n1"); },
       live(std::string("\x02\0z", 3)), 96},
      {"the largest payload", [&] { return kSealer.seal(largest, SyncEntityType::note, "n1"); },
       live(largest), CloudPayloadSealer::maxPayloadBytes + 93},
      {"deletion at 7 ms", [] { return kSealer.sealDeletion(7, SyncEntityType::note, "n1"); },
       deleted(7), 92 + 1 + 8},
      {"deletion at 0 ms", [] { return kSealer.sealTombstone(0, SyncEntityType::note, "n1"); },
       deleted(0), 92 + 1 + 8},
      {"stamp with another key beside at", [] { return sealedPlaintext("\x02{\"x\":1,\"at\":5}"); },
       deleted(5), 92 + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = c.seal();
    EXPECT_EQ(first.size(), c.sealedSize);
    EXPECT_EQ(kSealer.open(first, SyncEntityType::note, "n1"), c.expected);
    // Fresh nonces and data key each time.
    EXPECT_NE(c.seal(), first);
  }
  EXPECT_EQ(CloudPayloadSealer::deletionStamp(42), "{\"at\":42}");
  EXPECT_EQ(CloudPayloadSealer::deletionStamp(-3), "{\"at\":-3}");
}

TEST(CloudPayloadSealer, RefusesWhatBreaksTheFormatWithTheRightError) {
  using Protocol = SyncProtocolError::Kind;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::function<bool(const std::exception&)> expected;
  };
  const auto open = [](const std::string& sealed) {
    return [sealed] { kSealer.open(sealed, SyncEntityType::note, "n1"); };
  };
  const std::string oversized(CloudPayloadSealer::maxPayloadBytes + 1, 'x');
  const Case cases[] = {
      // The size is checked before the identifier is.
      {"one byte over the limit, bad id",
       [&] { kSealer.seal(oversized, SyncEntityType::note, "not an id"); },
       is<SyncProtocolError>(Protocol::responseTooLarge)},
      {"bad entity id", [] { kSealer.seal("{}", SyncEntityType::note, "a/b"); },
       is<SyncProtocolError>(Protocol::invalidIdentifier)},
      {"bad account id",
       [] { CloudPayloadSealer("", kKey).sealDeletion(1, SyncEntityType::note, "n1"); },
       is<SyncProtocolError>(Protocol::invalidIdentifier)},
      {"bad id on open", [] { kSealer.open("x", SyncEntityType::note, "a.b"); },
       is<SyncProtocolError>(Protocol::invalidIdentifier)},
      {"kind byte 0", open(sealedPlaintext(std::string("\0{}", 3))),
       is<SyncProtocolError>(Protocol::unsupportedVersion)},
      {"kind byte 3", open(sealedPlaintext("\x03{}")),
       is<SyncProtocolError>(Protocol::unsupportedVersion)},
      {"kind byte 255", open(sealedPlaintext("\xff")),
       is<SyncProtocolError>(Protocol::unsupportedVersion)},
      {"empty plaintext", open(sealedPlaintext("")),
       is<SyncProtocolError>(Protocol::invalidPayload)},
      {"deletion without a stamp", open(sealedPlaintext("\x02")),
       is<SyncProtocolError>(Protocol::invalidPayload)},
      {"negative stamp", open(sealedPlaintext("\x02{\"at\":-1}")),
       is<SyncProtocolError>(Protocol::invalidPayload)},
      {"stamp of text", open(sealedPlaintext("\x02{\"at\":\"7\"}")),
       is<SyncProtocolError>(Protocol::invalidPayload)},
      {"stamp of a fraction", open(sealedPlaintext("\x02{\"at\":7.5}")),
       is<SyncProtocolError>(Protocol::invalidPayload)},
      {"stamp beyond 64 bits", open(sealedPlaintext("\x02{\"at\":18446744073709551615}")),
       is<SyncProtocolError>(Protocol::invalidPayload)},
      {"plaintext above the limit",
       open(sealedPlaintext("\x01" + std::string(CloudPayloadSealer::maxPayloadBytes + 1, 'x'))),
       is<SyncProtocolError>(Protocol::invalidPayload)},
      {"too short for the cipher", open("MNC1"), is<CryptoError>(CryptoError::Kind::malformed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_TRUE(c.expected(error)) << error.what();
    }
  }
}

TEST(CloudPayloadSealer, APayloadIsBoundToItsKeyAccountTypeAndEntityAndToEveryByte) {
  const std::string sealed = kSealer.seal("{\"v\":1}", SyncEntityType::setting, "s1");
  const auto fails = [&](const CloudPayloadSealer& sealer, const std::string& bytes,
                         SyncEntityType type, const char* id) {
    try {
      sealer.open(bytes, type, id);
      return std::optional<CryptoError::Kind>();
    } catch (const CryptoError& error) {
      return std::optional<CryptoError::Kind>(error.kind());
    }
  };
  const auto tampered = std::optional<CryptoError::Kind>(CryptoError::Kind::tampered);
  EXPECT_EQ(fails(kSealer, sealed, SyncEntityType::setting, "s2"), tampered);
  EXPECT_EQ(fails(kSealer, sealed, SyncEntityType::tagPreference, "s1"), tampered);
  EXPECT_EQ(fails(CloudPayloadSealer("ck-other", kKey), sealed, SyncEntityType::setting, "s1"),
            tampered);
  EXPECT_EQ(fails(CloudPayloadSealer("ck-account", SymmetricKey::random()), sealed,
                  SyncEntityType::setting, "s1"),
            tampered);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    // The first four bytes are the cipher's magic: without it the box is not one at all.
    const auto expected = std::optional<CryptoError::Kind>(
        i < NoteCipher::magic.size() ? CryptoError::Kind::malformed : CryptoError::Kind::tampered);
    ASSERT_EQ(fails(kSealer, flipped, SyncEntityType::setting, "s1"), expected) << "byte " << i;
  }
}
