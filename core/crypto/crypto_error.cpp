/*
 * Gives each error kind a message for people and a fixed code string, and translates lower-level
 * faults into those kinds.
 */
#include "crypto/crypto_error.h"

namespace kivo {
namespace {

const char* describe(CryptoError::Kind kind) {
  // Without a default label, compilers can warn when a new kind is not handled; the return after
  // the switch covers values outside the enum.
  switch (kind) {
    case CryptoError::Kind::wrongPassword:
      return "The password is not correct.";
    case CryptoError::Kind::tampered:
      return "The encrypted data could not be authenticated.";
    case CryptoError::Kind::truncated:
      return "The encrypted file ends too early.";
    case CryptoError::Kind::malformed:
      return "The encrypted data is not in a form that can be read.";
    case CryptoError::Kind::keyDerivationFailed:
      return "The key could not be made.";
    case CryptoError::Kind::emptyPassword:
      return "The password is empty.";
  }
  return "The encrypted data is not in a form that can be read.";
}

}  // namespace

CryptoError::CryptoError(Kind kind) : Error(describe(kind)), kind_(kind) {}

const char* CryptoError::code(Kind kind) noexcept {
  switch (kind) {
    case Kind::wrongPassword:
      return "wrongPassword";
    case Kind::tampered:
      return "tampered";
    case Kind::truncated:
      return "truncated";
    case Kind::malformed:
      return "malformed";
    case Kind::keyDerivationFailed:
      return "keyDerivationFailed";
    case Kind::emptyPassword:
      return "emptyPassword";
  }
  return "other";
}

// One authentication fault can mean different things, so the caller picks its kind: wrongPassword
// when opening an envelope, tampered when reading a file.
CryptoError CryptoError::from(Fault fault, Kind authenticationFailure) {
  switch (fault) {
    case Fault::authenticationFailure:
      return CryptoError(authenticationFailure);
    // Missing randomness has no kind of its own and is reported as a key that could not be made.
    case Fault::randomUnavailable:
      return CryptoError(Kind::keyDerivationFailed);
    case Fault::incorrectParameterSize:
    case Fault::cipherFailure:
      break;
  }
  return CryptoError(Kind::malformed);
}

}  // namespace kivo
