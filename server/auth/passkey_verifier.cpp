#include "server/auth/passkey_verifier.h"

#include <cbor.h>
#include <fido.h>
#include <fido/eddsa.h>
#include <fido/es256.h>
#include <fido/rs256.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

constexpr int kAlgorithms[] = {COSE_ES256, COSE_EDDSA, COSE_RS256};
constexpr unsigned char kUserPresent = 0x01;
constexpr unsigned char kUserVerified = 0x04;

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}

const unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The client data is JSON that the browser made: its type, challenge and origin must be this
// flow's, and it must not come from a frame of another site.
void checkClientData(const PasskeyExpectation& expected, const std::string& clientDataJSON,
                     const char* type) {
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(clientDataJSON);
  } catch (const nlohmann::json::exception&) {
    throw PasskeyError("the client data is not JSON");
  }
  const auto text = [&](const char* key) {
    return data.is_object() && data.contains(key) && data[key].is_string()
               ? data[key].get<std::string>()
               : std::string();
  };
  if (text("type") != type) throw PasskeyError("the client data is of another ceremony");
  if (text("challenge") != expected.challenge)
    throw PasskeyError("the client data answers another challenge");
  if (text("origin") != expected.origin) throw PasskeyError("the client data has another origin");
  if (data.contains("crossOrigin") && data["crossOrigin"] != false)
    throw PasskeyError("the ceremony ran in a frame of another site");
}

struct CborItem {
  cbor_item_t* item = nullptr;
  ~CborItem() {
    if (item) cbor_decref(&item);
  }
};

struct Attestation {
  std::string format;
  std::string statement;  // the attStmt map, CBOR as libfido2 takes it
  std::string authData;
};

std::string definiteBytes(const cbor_item_t* item) {
  if (cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item))
    return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                       cbor_bytestring_length(item));
  if (cbor_isa_string(item) && cbor_string_is_definite(item))
    return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)),
                       cbor_string_length(item));
  throw PasskeyError("the attestation object has a member of another type");
}

// The attestation object's three members (libfido2 1.12 takes them one by one).
Attestation splitAttestation(const std::string& object) {
  CborItem root;
  cbor_load_result result{};
  root.item = cbor_load(bytes(object), object.size(), &result);
  if (!root.item || result.error.code != CBOR_ERR_NONE || result.read != object.size() ||
      !cbor_isa_map(root.item) || !cbor_map_is_definite(root.item))
    throw PasskeyError("the attestation object is not a CBOR map");
  Attestation out;
  bool statement = false;
  const cbor_pair* pairs = cbor_map_handle(root.item);
  for (std::size_t i = 0; i < cbor_map_size(root.item); ++i) {
    if (!cbor_isa_string(pairs[i].key)) continue;
    const std::string key = definiteBytes(pairs[i].key);
    if (key == "fmt") {
      if (!cbor_isa_string(pairs[i].value)) throw PasskeyError("the format is not text");
      out.format = definiteBytes(pairs[i].value);
    } else if (key == "authData") {
      if (!cbor_isa_bytestring(pairs[i].value)) throw PasskeyError("authData is not bytes");
      out.authData = definiteBytes(pairs[i].value);
    } else if (key == "attStmt") {
      unsigned char* buffer = nullptr;
      std::size_t size = 0;
      const std::size_t length = cbor_serialize_alloc(pairs[i].value, &buffer, &size);
      std::unique_ptr<unsigned char, decltype(&free)> owned(buffer, &free);
      if (length == 0 || !cbor_isa_map(pairs[i].value))
        throw PasskeyError("the attestation statement is not a map");
      out.statement.assign(reinterpret_cast<const char*>(buffer), length);
      statement = true;
    }
  }
  if (out.format.empty() || out.authData.empty() || !statement)
    throw PasskeyError("the attestation object lacks a member");
  return out;
}

struct FidoCredential {
  fido_cred_t* cred = fido_cred_new();
  ~FidoCredential() { fido_cred_free(&cred); }
};

struct Assertion {
  fido_assert_t* assertion = fido_assert_new();
  ~Assertion() { fido_assert_free(&assertion); }
};

// The authenticator data's first 32 bytes are the SHA-256 of the relying party's id, its 33rd
// the flags: user presence, and user verification (a PIN or a finger), without which a key
// found or taken would sign in alone.
void checkAuthenticatorData(const PasskeyExpectation& expected, const std::string& authData) {
  if (authData.size() < 37 || authData.substr(0, 32) != sha256(expected.rpId))
    throw PasskeyError("the authenticator data names another relying party");
  const auto flags = static_cast<unsigned char>(authData[32]);
  if ((flags & kUserPresent) == 0) throw PasskeyError("the authenticator saw no user presence");
  if ((flags & kUserVerified) == 0) throw PasskeyError("the authenticator did not verify the user");
}

}  // namespace

PasskeyCredential verifyRegistration(const PasskeyExpectation& expected,
                                     const std::string& clientDataJSON,
                                     const std::string& attestationObject) {
  initialize();
  checkClientData(expected, clientDataJSON, "webauthn.create");
  const Attestation attestation = splitAttestation(attestationObject);
  const std::string clientDataHash = sha256(clientDataJSON);
  for (const int algorithm : kAlgorithms) {
    FidoCredential credential;
    fido_cred_t* cred = credential.cred;
    if (!cred) throw PasskeyError("libfido2 made no credential");
    // The authenticator data parses only as the algorithm of its key.
    if (fido_cred_set_type(cred, algorithm) != FIDO_OK ||
        fido_cred_set_authdata_raw(cred, bytes(attestation.authData),
                                   attestation.authData.size()) != FIDO_OK)
      continue;
    if (fido_cred_set_clientdata_hash(cred, bytes(clientDataHash), clientDataHash.size()) !=
            FIDO_OK ||
        fido_cred_set_rp(cred, expected.rpId.c_str(), nullptr) != FIDO_OK)
      throw PasskeyError("libfido2 took no client data or relying party");
    std::string vouched = attestation.format;
    checkAuthenticatorData(expected, attestation.authData);
    if (attestation.format != "none") {
      if (fido_cred_set_fmt(cred, attestation.format.c_str()) != FIDO_OK ||
          fido_cred_set_attstmt(cred, bytes(attestation.statement), attestation.statement.size()) !=
              FIDO_OK)
        throw PasskeyError("the attestation statement of format " + attestation.format +
                           " was not taken");
      // A statement with a certificate is signed by the authenticator's attestation key,
      // one without by the new credential itself.
      const bool certified = fido_cred_x5c_ptr(cred) != nullptr;
      const int verified = certified ? fido_cred_verify(cred) : fido_cred_verify_self(cred);
      if (!certified) vouched += " (self)";
      if (verified != FIDO_OK)
        throw PasskeyError(std::string("the attestation did not verify: ") + fido_strerr(verified));
    }
    if (fido_cred_id_len(cred) == 0 || fido_cred_pubkey_len(cred) == 0)
      throw PasskeyError("the attestation holds no credential");
    PasskeyCredential out;
    out.credentialId = SyncWire::base64URLEncode(
        std::string(reinterpret_cast<const char*>(fido_cred_id_ptr(cred)), fido_cred_id_len(cred)));
    out.algorithm = algorithm;
    out.publicKey = SyncWire::base64URLEncode(std::string(
        reinterpret_cast<const char*>(fido_cred_pubkey_ptr(cred)), fido_cred_pubkey_len(cred)));
    out.signCount = fido_cred_sigcount(cred);
    out.attestation = vouched;
    return out;
  }
  throw PasskeyError("the authenticator data holds no key of an algorithm the server takes");
}

std::uint32_t verifyAssertion(const PasskeyExpectation& expected, const PasskeyCredential& stored,
                              const std::string& clientDataJSON,
                              const std::string& authenticatorData, const std::string& signature) {
  initialize();
  checkClientData(expected, clientDataJSON, "webauthn.get");
  const std::string clientDataHash = sha256(clientDataJSON);
  Assertion holder;
  fido_assert_t* assertion = holder.assertion;
  if (!assertion || fido_assert_set_count(assertion, 1) != FIDO_OK ||
      fido_assert_set_clientdata_hash(assertion, bytes(clientDataHash), clientDataHash.size()) !=
          FIDO_OK ||
      fido_assert_set_rp(assertion, expected.rpId.c_str()) != FIDO_OK ||
      fido_assert_set_up(assertion, FIDO_OPT_TRUE) != FIDO_OK ||
      fido_assert_set_uv(assertion, FIDO_OPT_TRUE) != FIDO_OK)
    throw PasskeyError("libfido2 took no assertion");
  checkAuthenticatorData(expected, authenticatorData);
  if (fido_assert_set_authdata_raw(assertion, 0, bytes(authenticatorData),
                                   authenticatorData.size()) != FIDO_OK ||
      fido_assert_set_sig(assertion, 0, bytes(signature), signature.size()) != FIDO_OK)
    throw PasskeyError("the assertion's authenticator data or signature was not taken");
  const std::string key = SyncWire::base64URLDecode(stored.publicKey);
  int verified = FIDO_ERR_INVALID_ARGUMENT;
  if (stored.algorithm == COSE_ES256) {
    es256_pk_t* pk = es256_pk_new();
    if (pk && es256_pk_from_ptr(pk, key.data(), key.size()) == FIDO_OK)
      verified = fido_assert_verify(assertion, 0, COSE_ES256, pk);
    es256_pk_free(&pk);
  } else if (stored.algorithm == COSE_EDDSA) {
    eddsa_pk_t* pk = eddsa_pk_new();
    if (pk && eddsa_pk_from_ptr(pk, key.data(), key.size()) == FIDO_OK)
      verified = fido_assert_verify(assertion, 0, COSE_EDDSA, pk);
    eddsa_pk_free(&pk);
  } else if (stored.algorithm == COSE_RS256) {
    rs256_pk_t* pk = rs256_pk_new();
    if (pk && rs256_pk_from_ptr(pk, key.data(), key.size()) == FIDO_OK)
      verified = fido_assert_verify(assertion, 0, COSE_RS256, pk);
    rs256_pk_free(&pk);
  }
  if (verified != FIDO_OK)
    throw PasskeyError(std::string("the assertion did not verify: ") + fido_strerr(verified));
  const std::uint32_t count = fido_assert_sigcount(assertion, 0);
  // A counter that did not grow tells of a copied authenticator.
  if ((count != 0 || stored.signCount != 0) && count <= stored.signCount)
    throw PasskeyError("the signature counter did not grow");
  return count;
}

}  // namespace kivo
