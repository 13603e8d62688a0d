#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace kivo {

// A passkey ceremony whose answer does not hold: the sentence says which check failed (for the
// log; the browser is told only that the passkey was not accepted).
class PasskeyError : public Error {
 public:
  explicit PasskeyError(std::string message) : Error(std::move(message)) {}
};

// What the server expects of every ceremony of one flow.
struct PasskeyExpectation {
  std::string challenge;  // base64url, as the page was given it
  std::string origin;     // "https://host[:port]"
  std::string rpId;       // the host
};

// A registered passkey: its credential id (base64url), its COSE algorithm, its public key in
// libfido2's raw form (base64url) and the signature counter it started with.
struct PasskeyCredential {
  std::string credentialId;
  int algorithm = 0;
  std::string publicKey;
  std::uint32_t signCount = 0;
  // How the authenticator vouched for it, for the log: "packed", "packed (self)", "none", ...
  std::string attestation;
};

// Registration: the browser's clientDataJSON and attestationObject (raw bytes). Checks the
// client data (type, challenge, origin), and with libfido2 the relying party's hash, user
// presence and verification, and the attestation's signature (packed, fido-u2f and tpm
// statements; a "none" statement, which the page asks for, has none to check). PasskeyError
// otherwise.
PasskeyCredential verifyRegistration(const PasskeyExpectation& expected,
                                     const std::string& clientDataJSON,
                                     const std::string& attestationObject);

// Sign-in: the assertion of a known passkey. Checks the client data, and with libfido2 the
// relying party's hash, user presence and verification, and the signature with the stored
// key; the signature counter must have grown unless the authenticator keeps none (both zero).
// The new counter.
std::uint32_t verifyAssertion(const PasskeyExpectation& expected, const PasskeyCredential& stored,
                              const std::string& clientDataJSON,
                              const std::string& authenticatorData, const std::string& signature);

}  // namespace kivo
