#pragma once

#include "foundation/error.h"

namespace kivo {

// The one error of the ciphers, the password envelope and the encrypted file format. Callers
// decide what to show; the text of what() is for logs and tests, never a secret.
class CryptoError : public Error {
 public:
  enum class Kind {
    wrongPassword,        // the key derived from the password did not open the envelope
    tampered,             // authenticated decryption failed: wrong key, altered bytes or context
    truncated,            // an encrypted file ends before its last chunk
    malformed,            // a structure, version, size or parameter is out of range
    keyDerivationFailed,  // PBKDF2 failed, or the system gave no random bytes
    emptyPassword,        // an empty password where one is being set
  };

  // What a primitive below the formats ran into.
  enum class Fault {
    incorrectParameterSize,  // a key, nonce, box or length the cipher cannot take
    authenticationFailure,   // a sealed value did not open with this key and data
    randomUnavailable,       // the system gave no random bytes
    cipherFailure,           // the crypto library refused an operation
  };

  explicit CryptoError(Kind kind);

  // The one mapping of faults onto cases: sizes and refusals are malformed, missing random
  // bytes a failed key derivation, and a failed authentication the case the caller names.
  static CryptoError from(Fault fault, Kind authenticationFailure = Kind::tampered);

  Kind kind() const noexcept { return kind_; }
  // The case's name, for logs and traces: never more than the case.
  static const char* code(Kind kind) noexcept;
  friend bool operator==(const CryptoError& a, const CryptoError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace kivo
