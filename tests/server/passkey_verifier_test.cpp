// The passkey verifier against a software authenticator of the test's own: an ES256 key made
// with OpenSSL, its authenticator data, client data and "none" attestation put together by
// hand, so that each answer can be wrong in exactly one way.
#include "server/auth/passkey_verifier.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto/digest.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace {

// The few CBOR items an attestation object and a COSE key need.
std::string head(int major, std::uint64_t value) {
  std::string out;
  const auto type = static_cast<char>(major << 5);
  if (value < 24) {
    out += static_cast<char>(type | static_cast<char>(value));
  } else if (value < 256) {
    out += static_cast<char>(type | 24);
    out += static_cast<char>(value);
  } else {
    out += static_cast<char>(type | 25);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
  }
  return out;
}
std::string cborInt(int value) { return value >= 0 ? head(0, value) : head(1, -1 - value); }
std::string cborBytes(const std::string& bytes) { return head(2, bytes.size()) + bytes; }
std::string cborText(const std::string& text) { return head(3, text.size()) + text; }

std::string bigEndian(std::uint64_t value, int width) {
  std::string out;
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

constexpr unsigned char kUserPresent = 0x01;
constexpr unsigned char kUserVerified = 0x04;
constexpr unsigned char kAttested = 0x40;

// One ES256 credential of a security key.
class SoftwareAuthenticator {
 public:
  SoftwareAuthenticator() : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no P-256 key");
  }

  // The attestation object of a new credential: "none", its authenticator data naming `rpId`.
  std::string attestationObject(const std::string& rpId, unsigned char flags) const {
    const std::string authData = sha256(rpId) + static_cast<char>(flags) + bigEndian(0, 4) +
                                 std::string(16, '\0') + bigEndian(credentialId_.size(), 2) +
                                 credentialId_ + coseKey();
    return head(5, 3) + cborText("fmt") + cborText("none") + cborText("attStmt") + head(5, 0) +
           cborText("authData") + cborBytes(authData);
  }

  struct Assertion {
    std::string authenticatorData;
    std::string signature;
  };
  // A signed assertion over the client data, its counter at `count`.
  Assertion assertion(const std::string& rpId, unsigned char flags, std::uint32_t count,
                      const std::string& clientDataJSON) const {
    Assertion out;
    out.authenticatorData = sha256(rpId) + static_cast<char>(flags) + bigEndian(count, 4);
    const std::string signed_ = out.authenticatorData + sha256(clientDataJSON);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::size_t length = 0;
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) != 1)
      throw std::runtime_error("no signature");
    out.signature.resize(length);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(out.signature.data()),
                       &length, reinterpret_cast<const unsigned char*>(signed_.data()),
                       signed_.size()) != 1)
      throw std::runtime_error("no signature");
    out.signature.resize(length);  // DER, as authenticators sign
    return out;
  }

 private:
  std::string coordinate(const char* name) const {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &number) != 1)
      throw std::runtime_error("no coordinate");
    std::string out(32, '\0');
    BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_free(number);
    return out;
  }
  // kty EC2, alg ES256, crv P-256, x, y.
  std::string coseKey() const {
    return head(5, 5) + cborInt(1) + cborInt(2) + cborInt(3) + cborInt(-7) + cborInt(-1) +
           cborInt(1) + cborInt(-2) + cborBytes(coordinate(OSSL_PKEY_PARAM_EC_PUB_X)) +
           cborInt(-3) + cborBytes(coordinate(OSSL_PKEY_PARAM_EC_PUB_Y));
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string credentialId_ = std::string("credential-of-the-test-key");
};

const PasskeyExpectation kExpected{"Y2hhbGxlbmdlLW9mLXRoaXMtZmxvdw", "https://notes.example:8443",
                                   "notes.example"};

std::string clientData(const std::string& type, const std::string& challenge,
                       const std::string& origin, bool crossOrigin = false) {
  return nlohmann::json{
      {"type", type}, {"challenge", challenge}, {"origin", origin}, {"crossOrigin", crossOrigin}}
      .dump();
}

// What a genuine answer has, each case changing one thing of it. Genuine answers carry user
// verification besides presence, as a passkey with a PIN or a fingerprint gives them.
struct Answer {
  std::string challenge = kExpected.challenge;
  std::string origin = kExpected.origin;
  std::string rpId = kExpected.rpId;
  unsigned char flags = kUserPresent | kUserVerified;
  std::uint32_t count = 8;  // the assertion's counter; the stored one is 7
  // The client data's type, when not the ceremony's own, and whether a frame of another origin
  // asked for it.
  std::string type = {};
  bool crossOrigin = false;
};

TEST(PasskeyVerifierTest, EachCeremonyTakesOnlyAnAnswerToThisFlowFromThisSite) {
  const SoftwareAuthenticator authenticator;
  const auto registered = [&](const Answer& answer) {
    return verifyRegistration(
        kExpected,
        clientData(answer.type.empty() ? "webauthn.create" : answer.type, answer.challenge,
                   answer.origin, answer.crossOrigin),
        authenticator.attestationObject(answer.rpId, answer.flags | kAttested));
  };
  const PasskeyCredential genuine = registered(Answer{});
  const auto asserted = [&](const Answer& answer, std::uint32_t storedCount) {
    PasskeyCredential stored = genuine;
    stored.signCount = storedCount;
    const std::string data = clientData(answer.type.empty() ? "webauthn.get" : answer.type,
                                        answer.challenge, answer.origin, answer.crossOrigin);
    const SoftwareAuthenticator::Assertion signed_ =
        authenticator.assertion(answer.rpId, answer.flags, answer.count, data);
    return verifyAssertion(kExpected, stored, data, signed_.authenticatorData, signed_.signature);
  };

  struct Case {
    const char* name;
    bool registration;
    Answer answer;
    bool accepted;
    std::uint32_t storedCount = 7;
  };
  const Answer elsewhere{.origin = "https://notes.example.evil:8443"};
  const Answer replayed{.challenge = "YW5vdGhlci1mbG93cy1jaGFsbGVuZ2U"};
  const Answer otherParty{.rpId = "evil.example"};
  const Case cases[] = {
      {"a genuine registration", true, {}, true},
      {"a registration made for another site's page", true, elsewhere, false},
      {"a registration answering another flow's challenge", true, replayed, false},
      {"a registration for another relying party", true, otherParty, false},
      {"a genuine sign-in", false, {}, true},
      {"a sign-in made on another site's page", false, elsewhere, false},
      {"a sign-in answering another flow's challenge", false, replayed, false},
      {"a sign-in for another relying party", false, otherParty, false},
      {"a sign-in without user presence", false, {.flags = kUserVerified}, false},
      {"a registration without user presence", true, {.flags = kUserVerified}, false},
      {"a registration asked for by a frame of another origin", true, {.crossOrigin = true},
       false},
      {"a sign-in asked for by a frame of another origin", false, {.crossOrigin = true}, false},
      {"a sign-in's answer given as a registration", true, {.type = "webauthn.get"}, false},
      {"a registration's answer given as a sign-in", false, {.type = "webauthn.create"}, false},
      {"a counter that stood still", false, {.count = 7}, false},
      {"a counter that went back", false, {.count = 3}, false},
      {"an authenticator that keeps no counter", false, {.count = 0}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verify = [&] {
      if (c.registration) {
        const PasskeyCredential credential = registered(c.answer);
        EXPECT_EQ(credential.credentialId, genuine.credentialId);
      } else {
        EXPECT_EQ(asserted(c.answer, c.storedCount), c.answer.count);
      }
    };
    if (c.accepted) {
      EXPECT_NO_THROW(verify());
    } else {
      EXPECT_THROW(verify(), PasskeyError);
    }
  }
  EXPECT_EQ(genuine.credentialId, SyncWire::base64URLEncode("credential-of-the-test-key"));
  EXPECT_EQ(genuine.signCount, 0u);
}

}  // namespace
}  // namespace kivo
